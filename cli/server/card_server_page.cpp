/*
 * Builds the card maker's HTML page as one string: a form prefilled from the server's default
 * options, a preview, a table of the query keys and the server's limits. Small helpers write the
 * labelled controls, and cardMakerPage() joins them with a fixed style sheet and script. The form
 * travels as the query of a GET to /card.png or /card.bmp, so the name of each control has to be a
 * key that isCardQueryKey() accepts. The form also works without the script, which adds the live
 * preview, the format choice and the copy button.
 */
#include "server/card_server_page.h"

#include <string_view>

namespace {

// The result fits both element content and a quoted attribute value, since both kinds of quote are
// replaced too. One pass over the input means an ampersand written by a replacement is not escaped
// again: a<b becomes a&lt;b.
std::string escapedHtml(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        // Bytes of multi-byte UTF-8 characters match none of the cases and pass through unchanged,
        // so Chinese text survives a loop that works byte by byte.
        default: out += c;
        }
    }
    return out;
}

// A labelled field: the Chinese label, the English one beside, the key.
std::string field(const std::string &key, const std::string &chinese, const std::string &english,
                  const std::string &control, const std::string &hint = {})
{
    // All arguments go in as markup, unescaped, so a caller must escape any setting inside the
    // control first, as input() does. The label's "for" only works if the control's id equals the
    // key.
    std::string out = "<div class=\"field\"><label for=\"" + key + "\">" + chinese +
                      " <span lang=\"en\">" + english + "</span> <code lang=\"en\">" + key +
                      "</code></label>\n" + control;
    // The hint's id is the key plus "-hint". The control has to name that id in its own
    // aria-describedby, because nothing here adds it.
    if (!hint.empty())
        out += "<small id=\"" + key + "-hint\">" + hint + "</small>";
    return out + "</div>\n";
}

// Takes the value raw and escapes it here; escaping it beforehand would show the user the
// entities. The extra attributes follow the value's closing quote directly, so they must begin
// with a space.
std::string input(const std::string &key, const std::string &value, const std::string &extra = {})
{
    return "<input id=\"" + key + "\" name=\"" + key + "\" value=\"" + escapedHtml(value) +
           "\"" + extra + ">";
}

// Goes into the page's style element as it stands. The form's grid fits as many 16rem columns as
// there is room for, and "wide" makes a field span them all. The status line keeps a minimum
// height so that the page does not jump when its text comes and goes.
constexpr char kStyle[] = R"(
body { font-family: sans-serif; margin: 0 auto; max-width: 60rem; padding: 1rem; line-height: 1.5; color: #1b1b1b; }
form { display: grid; grid-template-columns: repeat(auto-fill, minmax(16rem, 1fr)); gap: .5rem 1rem; }
.field { display: flex; flex-direction: column; }
.wide { grid-column: 1 / -1; }
input, select, textarea, button { font: inherit; padding: .3rem; }
:focus-visible { outline: 3px solid #0b57d0; outline-offset: 2px; }
small { color: #444; }
code { background: #f0f0f0; padding: 0 .2rem; }
table { border-collapse: collapse; } td, th { border: 1px solid #999; padding: .2rem .5rem; text-align: left; vertical-align: top; }
#preview { max-width: 100%; border: 1px solid #ccc; }
#status { min-height: 1.5em; }
#link { overflow-wrap: anywhere; }
)";

// Typing waits for a 250 ms pause, while a change event updates at once; the timer may still fire
// afterwards, but an unchanged address starts no second drawing. The comparison uses
// getAttribute('src') because the src property would give the absolute URL, which never equals the
// relative one. An image's error event carries no reason, so the handler fetches the same address
// again to read the server's line of text. The text must contain neither a closing script tag nor
// the sequence that ends the raw string.
constexpr char kScript[] = R"(
(function () {
  var form = document.getElementById('card');
  var preview = document.getElementById('preview');
  var link = document.getElementById('link');
  var status = document.getElementById('status');
  var copy = document.getElementById('copy');
  var format = document.getElementById('format');
  format.hidden = false;
  copy.hidden = false;
  // The card's address: every field that is not empty, the format's path.
  function address() {
    var query = new URLSearchParams();
    new FormData(form).forEach(function (value, key) {
      if (value !== '') query.append(key, value);
    });
    var text = query.toString();
    return '/card.' + document.getElementById('format-choice').value + (text ? '?' + text : '');
  }
  var timer = null;
  function update() {
    var url = address();
    link.href = url;
    link.textContent = new URL(url, location.href).href;
    if (preview.getAttribute('src') !== url) {
      status.textContent = '正在生成… Drawing…';
      preview.src = url;
    }
  }
  preview.addEventListener('load', function () {
    status.textContent = '预览已更新 Preview updated (' + preview.naturalWidth + ' × ' + preview.naturalHeight + ')';
  });
  preview.addEventListener('error', function () {
    fetch(preview.src).then(function (r) { return r.text(); }).then(function (reason) {
      status.textContent = '无法生成 Not drawn: ' + reason;
    });
  });
  form.addEventListener('input', function () { clearTimeout(timer); timer = setTimeout(update, 250); });
  form.addEventListener('change', update);
  form.addEventListener('submit', function (e) { e.preventDefault(); update(); });
  copy.addEventListener('click', function () {
    navigator.clipboard.writeText(link.href).then(function () {
      status.textContent = '链接已复制 Link copied';
    }, function () {
      status.textContent = '无法复制，请手动复制链接 Copy the link by hand';
    });
  });
  update();
})();
)";

} // namespace

// Collects the form's fields and the key table in two strings first, since both depend on the
// settings, then joins them with the fixed parts. The page only quotes the limits and enforces
// none of them.
std::string cardMakerPage(const PageSettings &settings)
{
    const CardOptions &d = settings.defaults;
    const std::string pixels = std::to_string(settings.maxPixels);
    std::string fields;
    // Fields appear on the page in the order they are appended. Prefilling them with the defaults
    // makes the first preview the server's default card.
    fields += field("nick", "昵称", "Nickname", input("nick", d.nickName));
    fields += field("signature", "签名", "Signature", input("signature", d.signature));
    // Written out rather than through field(), which has no way to add the "wide" class. The text
    // is the element's content here, not a value attribute, but needs the same escaping.
    fields += "<div class=\"field wide\"><label for=\"text\">正文 <span lang=\"en\">Body text</span> "
              "<code lang=\"en\">text</code></label>\n<textarea id=\"text\" name=\"text\" rows=\"4\">" +
              escapedHtml(d.text) + "</textarea></div>\n";
    fields += field("font", "字体", "Font face", input("font", d.fontName));
    // A select sends true or false every time. An unticked checkbox would send nothing, and a
    // missing key means the server's default, so "false" could not be chosen where the default is
    // true.
    fields += field("fit",
                    "大小", "Size",
                    std::string("<select id=\"fit\" name=\"fit\" aria-describedby=\"fit-hint\">") +
                        "<option value=\"true\"" + (d.autoFit ? " selected" : "") +
                        ">按文字 Fit to the texts</option><option value=\"false\"" +
                        (d.autoFit ? "" : " selected") +
                        ">固定宽高 Width × height below</option></select>",
                    "宽高只在固定大小时使用 Width and height are used with a fixed size only");
    // The default is text, so a hexadecimal setting is shown as it was written. The inputmode
    // attribute only suggests a keyboard and checks nothing, which leaves room for the $ and 0x
    // forms.
    fields += field("width", "宽度", "Width (pixels)",
                    input("width", d.width, " inputmode=\"numeric\" aria-describedby=\"width-hint\""),
                    "整数，或以 $ / 0x 开头的十六进制 A whole number, or hexadecimal after $ or 0x");
    fields += field("height", "高度", "Height (pixels)",
                    input("height", d.height, " inputmode=\"numeric\""));
    // Starts empty instead of showing a default, and the placeholder is never submitted.
    // parseCardQuery() takes an empty time as one not given.
    fields += field("time", "时间", "Date and time",
                    input("time", "", " placeholder=\"2026-03-04 05:06:07\" aria-describedby=\"time-hint\""),
                    "留空为请求时的时间 Empty: the time of the request");
    // Offers 1 to 4 and marks the default: with a default of 2, only the second option gets
    // "selected". If none matched, the browser would show the first.
    std::string scales = "<select id=\"scale\" name=\"scale\">";
    for (int scale = 1; scale <= 4; ++scale)
        scales += "<option value=\"" + std::to_string(scale) + "\"" +
                  (scale == d.scale ? " selected" : "") + ">" + std::to_string(scale) + " ×</option>";
    fields += field("scale", "倍数", "Scale", scales + "</select>");
    // Without an avatars folder the field is left out, and the key table below says that the key
    // is not taken. An empty field is sent as avatar= and counts as not given.
    if (settings.avatars)
        fields += field("avatar", "头像", "Avatar",
                        input("avatar", "", " aria-describedby=\"avatar-hint\""),
                        "服务器头像文件夹中的文件名；留空为默认头像 A file name in the server's avatars "
                        "folder; empty for the default avatar");
    // Follows the same rule as the avatar field, but for the fonts folder. Left empty, it lets the
    // font field above decide the face.
    if (settings.fonts)
        fields += field("font-file", "字体文件", "Font file",
                        input("font-file", "", " aria-describedby=\"font-file-hint\""),
                        "服务器字体文件夹中的文件名（集合中第 N 个字体：名称#N）；留空用上面的字体 "
                        "A file name in the server's fonts folder (NAME#N: face N of a collection); "
                        "empty for the font face above");
    // Stays hidden until the script shows it, because only the script reads it. The select has no
    // name on purpose: a named one would be submitted with the form, and the server refuses
    // unknown keys with 400.
    fields += "<div class=\"field\" id=\"format\" hidden><label for=\"format-choice\">格式 "
              "<span lang=\"en\">Format</span></label><select id=\"format-choice\">"
              "<option value=\"png\">PNG</option><option value=\"bmp\">BMP</option></select></div>\n";
    // Each button's formaction replaces the form's action, so the format can be chosen without the
    // script. With the script running, its submit handler cancels the request and refreshes the
    // preview instead.
    fields += "<div class=\"field wide\"><div>"
              "<button type=\"submit\" formaction=\"/card.png\">生成 PNG 卡片 <span lang=\"en\">Make a PNG card</span></button> "
              "<button type=\"submit\" formaction=\"/card.bmp\">生成 BMP 卡片 <span lang=\"en\">Make a BMP card</span></button>"
              "</div></div>\n";

    // These rows are kept by hand, apart from the fields above and from the list in
    // isCardQueryKey(); a new key has to be added in all three places.
    std::string keys =
        "<tr><td><code>nick</code></td><td>昵称，第一行 Nickname, the first header line</td></tr>"
        "<tr><td><code>signature</code></td><td>签名，第二行 Signature, the second header line</td></tr>"
        "<tr><td><code>text</code></td><td>正文，换行分段 Body text; line breaks end lines</td></tr>"
        "<tr><td><code>font</code></td><td>字体名称 Font face of every text</td></tr>"
        "<tr><td><code>fit</code></td><td><code>true</code>（按文字）或 <code>false</code>（用宽高） "
        "true sizes the card to its texts, false uses width and height</td></tr>"
        "<tr><td><code>width</code>, <code>height</code></td><td>像素 Pixels, used with fit=false</td></tr>"
        "<tr><td><code>time</code></td><td>显示的时间 Date and time shown, YYYY-MM-DD HH:MM:SS</td></tr>"
        "<tr><td><code>scale</code></td><td>1 到 4 倍 Drawn 1 to 4 times its size</td></tr>";
    // The row is there either way, so a reader learns that the key exists even when this server
    // does not take it.
    keys += settings.avatars
                ? "<tr><td><code>avatar</code></td><td>头像文件夹中的文件名 A plain file name in the "
                  "server's avatars folder</td></tr>"
                : "<tr><td><code>avatar</code></td><td>本服务器未设头像文件夹 This server has no "
                  "avatars folder: not taken</td></tr>";
    keys += settings.fonts
                ? "<tr><td><code>font-file</code></td><td>字体文件夹中的文件名 A plain file name in "
                  "the server's fonts folder, or NAME#N for face N of a collection</td></tr>"
                : "<tr><td><code>font-file</code></td><td>本服务器未设字体文件夹 This server has no "
                  "fonts folder: not taken</td></tr>";

    // Starting from a std::string is what lets + join the literals and arrays that follow. The
    // script comes last in the body because it looks up its elements as soon as it runs. The image
    // and link start at /card.png, so they work before the script runs or without it.
    return std::string("<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                       "<title>签名卡片制作 Card maker</title>\n<style>") +
           kStyle + "</style>\n</head>\n<body>\n<main>\n"
           "<h1>签名卡片制作 <span lang=\"en\">Card maker</span></h1>\n"
           "<p>填写下面的字段，预览会随之更新。<span lang=\"en\">Fill in the fields; the preview "
           "follows.</span></p>\n"
           "<form id=\"card\" action=\"/card.png\" method=\"get\">\n" +
           fields +
           "</form>\n"
           "<section aria-labelledby=\"preview-title\">\n"
           "<h2 id=\"preview-title\">预览 <span lang=\"en\">Preview</span></h2>\n"
           "<p id=\"status\" role=\"status\" aria-live=\"polite\"></p>\n"
           "<img id=\"preview\" src=\"/card.png\" alt=\"卡片预览 Card preview\">\n"
           "<p><a id=\"link\" href=\"/card.png\">卡片链接 <span lang=\"en\">Link to the card</span></a> "
           "<button type=\"button\" id=\"copy\" hidden>复制链接 <span lang=\"en\">Copy the "
           "link</span></button></p>\n"
           "</section>\n"
           "<section aria-labelledby=\"keys-title\">\n"
           "<h2 id=\"keys-title\">参数 <span lang=\"en\">Keys</span></h2>\n"
           "<p><code>GET /card.png</code> 或 <code>/card.bmp</code>，参数在查询中；缺少的参数用服务器的默认值。"
           "<span lang=\"en\">The keys go in the query; a key left out takes the server's "
           "default.</span></p>\n<table>\n<thead><tr><th scope=\"col\">参数 Key</th><th "
           "scope=\"col\">含义 Meaning</th></tr></thead>\n<tbody>" +
           keys +
           "</tbody></table>\n"
           "<h2>限制 <span lang=\"en\">Limits</span></h2>\n<ul>\n"
           "<li>卡片最多 " + pixels + " 像素（宽 × 高，含倍数）；更大的返回 422。<span lang=\"en\">A card "
           "has at most " + pixels + " pixels (width × height, scaled); a larger one gets 422.</span></li>\n"
           "<li><code>POST /card.png</code> 的正文是头像图片，最多 " + std::to_string(settings.maxBody) +
           " 字节。<span lang=\"en\">A POST's body is the avatar picture, at most " +
           std::to_string(settings.maxBody) + " bytes.</span></li>\n"
           "<li>出错时返回一行文字说明原因。<span lang=\"en\">A refused request gets its reason as one "
           "line of text.</span></li>\n</ul>\n</section>\n</main>\n<script>" +
           kScript + "</script>\n</body>\n</html>\n";
}
