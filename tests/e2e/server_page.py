"""The card maker page driven in headless Chromium; see server_page.sh."""

import base64
import os
import re
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

card = sys.argv[1]
work = tempfile.mkdtemp()
env = dict(os.environ, TZ="UTC", QT_QPA_PLATFORM="offscreen")
passed = 0
failed = 0


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print(f"FAILED: {name} {detail}")


def start_server():
    log = open(os.path.join(work, "server.log"), "w+b")
    server = subprocess.Popen(
        [card, "--serve", "127.0.0.1:0", "-j", "2", "--signature", "浏览器里的签名"],
        stderr=log, env=env)
    for _ in range(400):
        log.seek(0)
        found = re.search(rb"serving on http://127\.0\.0\.1:(\d+)/", log.read())
        if found:
            return server, int(found.group(1))
        time.sleep(0.05)
    server.kill()
    sys.exit("server_page: the server did not start")


def browser(script=True):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--disable-gpu", "--window-size=1280,1600",
                     "--lang=zh-CN", f"--user-data-dir={tempfile.mkdtemp(dir=work)}"):
        options.add_argument(argument)
    # Chromium's sandbox cannot start as root.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    if not script:
        options.add_experimental_option(
            "prefs", {"profile.managed_default_content_settings.javascript": 2})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def fetch_bytes(driver, url):
    """The bytes of `url` as the page's own fetch gets them."""
    encoded = driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        fetch(arguments[0]).then(r => r.arrayBuffer()).then(buffer => {
            let text = '';
            for (const b of new Uint8Array(buffer)) text += String.fromCharCode(b);
            done(btoa(text));
        }, e => done(''));""", url)
    return base64.b64decode(encoded)


server, port = start_server()
base = f"http://127.0.0.1:{port}"
driver = browser()
try:
    driver.get(base + "/")
    check("the page's language", driver.find_element(By.TAG_NAME, "html").get_attribute("lang") == "zh-CN")
    check("a Chinese title with English", "签名卡片" in driver.title and "Card maker" in driver.title, driver.title)
    preview = driver.find_element(By.ID, "preview")
    wait = WebDriverWait(driver, 20)
    wait.until(lambda d: d.execute_script(
        "return arguments[0].complete && arguments[0].naturalWidth > 0", preview))

    # Filled by keyboard, as a person would.
    values = {"nick": "梅 Mei", "text": "第一行 line one", "time": "2026-03-04 05:06:07"}
    for key, value in values.items():
        field = driver.find_element(By.ID, key)
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.DELETE)
        field.send_keys(value)
    Select(driver.find_element(By.ID, "scale")).select_by_value("2")
    try:
        wait.until(lambda d: "scale=2" in (preview.get_attribute("src") or "") and
                   "time=" in preview.get_attribute("src") and d.execute_script(
                       "return arguments[0].complete && arguments[0].naturalWidth > 0", preview) and
                   "预览已更新" in d.find_element(By.ID, "status").text)
        loaded = True
    except TimeoutException:
        loaded = False
    check("the preview follows the form", loaded, preview.get_attribute("src"))
    src = preview.get_attribute("src")
    link = driver.find_element(By.ID, "link")
    check("the link is the preview's card", link.get_attribute("href") == src,
          f"{link.get_attribute('href')} vs {src}")
    check("the copy button shows with script", driver.find_element(By.ID, "copy").is_displayed())

    shown = fetch_bytes(driver, src)
    expected_path = os.path.join(work, "expected.png")
    subprocess.run([card, "--signature", "浏览器里的签名", "--nick", "梅 Mei", "--text", "第一行 line one",
                    "--time", "2026-03-04 05:06:07", "--scale", "2", expected_path], env=env, check=True)
    expected = open(expected_path, "rb").read()
    check("the preview is vellora-card's card, byte for byte", shown == expected,
          f"{len(shown)} bytes against {len(expected)}")
    width = int.from_bytes(expected[16:20], "big")
    check("the browser decoded the card", driver.execute_script(
        "return arguments[0].naturalWidth", preview) == width)

    # Every control is reached by Tab, in the order of the page.
    driver.find_element(By.TAG_NAME, "body").click()
    reached = []
    for _ in range(40):
        driver.switch_to.active_element.send_keys(Keys.TAB)
        reached.append(driver.switch_to.active_element.get_attribute("id") or
                       driver.switch_to.active_element.text)
    for control in ("nick", "signature", "text", "font", "fit", "width", "height", "time",
                    "scale", "format-choice", "link", "copy"):
        check(f"Tab reaches {control}", control in reached, str(reached))

    # Accessibility: Chromium's own tree of the page.
    driver.execute_cdp_cmd("Accessibility.enable", {})
    tree = driver.execute_cdp_cmd("Accessibility.getFullAXTree", {})["nodes"]
    controls = {"textbox", "combobox", "button", "link", "image", "img", "checkbox",
                "spinbutton", "listbox", "MenuListPopup"}
    unnamed = []
    roles = set()
    for node in tree:
        if node.get("ignored"):
            continue
        role = node.get("role", {}).get("value", "")
        roles.add(role)
        name = node.get("name", {}).get("value", "")
        if role in controls and role != "MenuListPopup" and not name.strip():
            unnamed.append(role)
    named = [node for node in tree if not node.get("ignored") and node.get("role", {}).get("value") in controls]
    check("the tree holds the form's controls", len(named) >= 14, str(len(named)))
    check("every control has an accessible name", not unnamed, str(unnamed))
    check("a main landmark and headings", "main" in roles and "heading" in roles, str(roles))
    check("a status region for the preview", "status" in roles, str(roles))
    unlabelled = driver.execute_script("""
        return [...document.querySelectorAll('input, select, textarea')]
            .filter(e => e.labels.length === 0).map(e => e.id || e.name);""")
    check("every field has its label", not unlabelled, str(unlabelled))
    untagged = driver.execute_script("""
        return [...document.querySelectorAll('[lang]')].length > 0 &&
               [...document.querySelectorAll('span[lang=en]')].length >= 10;""")
    check("English marked as English", untagged)
finally:
    driver.quit()

# Without script: the form's own button asks for the card.
plain = browser(script=False)
try:
    plain.get(base + "/")
    plain.find_element(By.ID, "nick").send_keys(" 无脚本")
    plain.find_element(By.CSS_SELECTOR, "button[formaction='/card.png']").click()
    WebDriverWait(plain, 20).until(lambda d: "/card.png?" in d.current_url)
    url = plain.current_url
    check("without script the form gives the card", "nick=" in url and "format" not in url, url)
    # The card it names is drawn (200 and a picture).
    import urllib.request
    with urllib.request.urlopen(url) as answer:
        check("that card is drawn", answer.status == 200 and answer.read(4) == b"\x89PNG")
finally:
    plain.quit()
    server.terminate()
    server.wait(timeout=60)

print(f"server_page: {passed} passed, {failed} failed")
sys.exit(1 if failed else 0)
