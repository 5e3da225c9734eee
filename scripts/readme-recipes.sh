#!/usr/bin/env bash
# Runs the README's recipes from the README's own text, so that the two
# cannot drift apart:
#   bash scripts/readme-recipes.sh [NAME...]
# A recipe is a fenced block of shell right after a line
#   <!-- recipe: NAME -->
# in README.md (several blocks of one name are one recipe). Without NAMEs
# every recipe runs but "package", which builds, installs and removes the
# Debian package (the test command's package step runs that one).
#
# Each recipe runs with `bash -e` in a temporary folder of its own, where
# `build` leads to the tree's build folder (build/dev built) and the files a
# user would bring are made (an avatar), and then what it should
# have made is checked. Where a recipe changes the machine, it runs on a
# stand-in of its own instead, told by the functions put before it:
#   package  runs in the tree; its `sudo apt-get install ./X.deb` is done by
#            scripts/check-package.sh, which installs the package, checks it
#            and removes it again, leaving the machine as it was
#   nginx    runs on a copy of Debian's /etc/nginx (stock nginx.conf,
#            sites-available/default linked into sites-enabled) under a
#            folder of its own: /etc/nginx, port 80 and the servers' ports
#            8081 and 8082 are read as that folder and the ports
#            RECIPE_PORT, +1 and +2 (default 20580); `sudo` runs the
#            command itself, `systemctl restart nginx` starts that nginx
# Prints a line a recipe and what it said (and, if it failed, the script as it
# ran); exits 1 if any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
tree=$PWD
readme=$tree/README.md
: "${RECIPE_PORT:=20580}"
# nginx is in /usr/sbin, which is not on an ordinary user's PATH.
PATH=$PATH:/usr/sbin:/sbin

# recipe NAME: the text of recipe NAME.
recipe() {
  awk -v name="$1" '
    $0 == "<!-- recipe: " name " -->" { marked = 1; next }
    marked && /^```/ && !inside { inside = 1; next }
    inside && /^```/ { inside = 0; marked = 0; next }
    inside { print }
    marked && !inside && !/^[[:space:]]*$/ { marked = 0 }' "$readme"
}
names() { sed -n 's/^<!-- recipe: \(.*\) -->$/\1/p' "$readme" | awk '!seen[$0]++'; }

# --- each recipe's stand-ins, its files and its checks --------------------------
# prelude_NAME WORK: prints the shell put before the recipe.
# given_NAME WORK: makes the files a user would bring.
# made_NAME WORK: checks what the recipe made.

prelude_package() {
  cat <<EOF
sudo() { "\$@"; }
apt-get() {
  if [ "\$1" = install ] && [ \$# -eq 2 ]; then
    bash scripts/check-package.sh "\$2" build/dev/cli/vellora-card
  else
    command apt-get "\$@"
  fi
}
EOF
}
made_package() { ls build/package/vellora_*.deb >/dev/null; }

given_batch() { mkdir -p faces && cp build/dev/window/Face.bmp faces/xm.bmp; }
made_batch() { file -b cards/xm.png cards/mei.png | grep -c '^PNG' | grep -qx 2; }

prelude_nginx() {
  local work=$1 root=$1/sandbox
  # Debian's nginx configuration as installed, under the sandbox.
  mkdir -p "$root/etc" "$root/log" "$root/temp"
  cp -a /etc/nginx "$root/etc/nginx"
  local conf=$root/etc/nginx
  for link in "$conf"/sites-enabled/*; do
    [ -L "$link" ] && ln -sfn "$(readlink "$link" | sed "s|^/etc/nginx|$conf|")" "$link"
  done
  sed -i -e "s|/etc/nginx|$conf|g" -e "s|/run/nginx.pid|$root/nginx.pid|" \
    -e "s|/var/log/nginx|$root/log|g" "$conf/nginx.conf"
  [ "$(id -u)" -eq 0 ] || sed -i '/^user /d' "$conf/nginx.conf"
  # The stock default site, on the sandbox's port 80 (and IPv6's, where the
  # machine has it).
  local ipv6=
  [ -s /proc/net/if_inet6 ] && ipv6=1
  sed -i -e "s/listen 80 /listen $RECIPE_PORT /" \
    -e "s/listen \[::\]:80 /${ipv6:+listen [::]:$RECIPE_PORT }${ipv6:-# no IPv6 here: }/" \
    "$conf/sites-available/default"
  printf '%s\n' "client_body_temp_path $root/temp/body;" "proxy_temp_path $root/temp/proxy;" \
    "fastcgi_temp_path $root/temp/fastcgi;" "uwsgi_temp_path $root/temp/uwsgi;" \
    "scgi_temp_path $root/temp/scgi;" >"$conf/conf.d/sandbox-temp-paths.conf"
  cat <<EOF
PATH=$tree/build/dev/cli:\$PATH
sudo() { "\$@"; }
nginx() { command nginx -c "$conf/nginx.conf" -e "$root/log/error.log" "\$@"; }
systemctl() {
  case "\$1 \$2" in
    "restart nginx"|"reload nginx"|"start nginx")
      if [ -s "$root/nginx.pid" ]; then nginx -s reload; else nginx; fi ;;
    *) echo "systemctl \$*: not in this sandbox" >&2; return 1 ;;
  esac
}
stop_all() {
  [ -s "$root/nginx.pid" ] && kill "\$(cat "$root/nginx.pid")" 2>/dev/null
  kill \$(jobs -p) 2>/dev/null
  wait 2>/dev/null
  return 0
}
trap stop_all EXIT
EOF
}
# The recipe's own names, read as the sandbox's.
rewrite_nginx() {
  sed -e "s|/etc/nginx|$1/sandbox/etc/nginx|g" -e "s/:8081/:$((RECIPE_PORT + 1))/g" \
    -e "s/:8082/:$((RECIPE_PORT + 2))/g" -e "s/listen 80;/listen $RECIPE_PORT;/" \
    -e "s|http://127.0.0.1/|http://127.0.0.1:$RECIPE_PORT/|g"
}
made_nginx() { file -b mei.png | grep -q '^PNG' && grep -q '<form' maker.html; }

# --- running them -----------------------------------------------------------------
[ -x build/dev/cli/vellora-card ] ||
  { echo "readme-recipes: build/dev is not built (cmake --preset dev && cmake --build --preset dev)" >&2; exit 2; }
if [ $# -gt 0 ]; then
  wanted=("$@")
else
  mapfile -t wanted < <(names | grep -vx package)
fi
export QT_QPA_PLATFORM=offscreen LANG=C.UTF-8 LC_ALL=C.UTF-8
failed=0
for name in "${wanted[@]}"; do
  id=${name//-/_}
  text=$(recipe "$name")
  if [ -z "$text" ]; then
    echo "recipe $name: not in README.md (no block after <!-- recipe: $name -->)"
    failed=$((failed + 1))
    continue
  fi
  work=$(mktemp -d)
  # The package is built in the tree itself; the others in their own folder.
  if [ "$name" = package ]; then dir=$tree; else dir=$work/run; mkdir "$dir"; ln -s "$tree/build" "$dir/build"; fi
  status=0
  (
    cd "$dir" || exit 1
    if declare -F "given_$id" >/dev/null; then "given_$id" "$work" || exit 1; fi
    {
      if declare -F "prelude_$id" >/dev/null; then "prelude_$id" "$work" || exit 1; fi
      if declare -F "rewrite_$id" >/dev/null; then "rewrite_$id" "$work" <<<"$text"; else printf '%s\n' "$text"; fi
    } >"$work/recipe.sh" || exit 1
    bash -e "$work/recipe.sh" || exit
    if declare -F "made_$id" >/dev/null && ! "made_$id"; then
      echo "the recipe ran but did not make what it should have"
      exit 1
    fi
  ) >"$work/output.log" 2>&1 || status=$?
  if [ "$status" -eq 0 ]; then
    echo "recipe $name: ok; it said:"
    sed 's/^/    /' "$work/output.log"
  else
    echo "recipe $name: FAILED (exit status $status); it ran as:"
    sed 's/^/    | /' "$work/recipe.sh"
    echo "  and said:"
    sed 's/^/    /' "$work/output.log"
    failed=$((failed + 1))
  fi
  rm -rf "$work"
done
[ "$failed" -eq 0 ]
