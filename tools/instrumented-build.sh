# Sourced by tools/strict-install.sh, tools/sanitizers.sh and tools/valgrind.sh.
#
# install_copy LIB CXXFLAGS [LDFLAGS [LOG]]: installs kavri from a copy of this
# working tree into LIB, compiled with CXXFLAGS and linked with LDFLAGS, and
# keeps the install's output in LOG when given. The copy keeps the build's
# objects out of src/, so that builds running at the same time do not delete
# each other's objects.
install_copy() {
  local lib=$1 cxxflags=$2 ldflags=${3:-} log=${4:-}
  local rcpp arma cli work status=0
  rcpp=$(Rscript -e 'cat(system.file("include", package = "Rcpp"))')
  arma=$(Rscript -e 'cat(system.file("include", package = "RcppArmadillo"))')
  cli=$(Rscript -e 'cat(system.file("include", package = "cli"))')
  work=$(mktemp -d)
  mkdir -p "$work/kavri" "$lib"
  local part
  for part in DESCRIPTION NAMESPACE R src data inst exec man; do
    if [ -e "$part" ]; then cp -R "$part" "$work/kavri/"; fi
  done
  rm -f "$work"/kavri/src/*.o "$work"/kavri/src/*.so
  cat > "$work/Makevars" <<MK
CPPFLAGS = -isystem $rcpp -isystem $arma -isystem $cli
CXXFLAGS = $cxxflags
CXX11FLAGS = $cxxflags
CXX14FLAGS = $cxxflags
CXX17FLAGS = $cxxflags
LDFLAGS = $ldflags
MK
  R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-test-load --library="$lib" \
    "$work/kavri" >"$work/install.log" 2>&1 || status=$?
  if [ -n "$log" ]; then cp "$work/install.log" "$log"; fi
  if [ "$status" -ne 0 ]; then
    cat "$work/install.log" >&2
  else
    echo "kavri installed into $lib with: $cxxflags"
  fi
  rm -rf "$work"
  return "$status"
}

# ensure_tool COMMAND DEBIAN_PACKAGE: installs the package from Debian's
# archive when the command is missing (as root with apt-get); fails otherwise.
ensure_tool() {
  command -v "$1" >/dev/null 2>&1 && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    echo "installing $2"
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2" >/dev/null
  fi
  command -v "$1" >/dev/null 2>&1 || { echo "$1 is missing: install the Debian package $2" >&2; return 1; }
}

# scratch_library [LIB]: a scratch folder $scratch, removed on exit, for the
# logs and, unless LIB is given, the library $lib (made absolute), so that
# runs from several checkouts at once do not share anything.
scratch_library() {
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  lib=${1:-$scratch/lib}
  mkdir -p "$lib" && lib=$(cd "$lib" && pwd)
}

# sanitizer_runtime LIBRARY DESCRIPTION PACKAGES: the path of gcc's runtime
# LIBRARY (e.g. libasan.so), which comes with g++ on Debian 12; fails naming
# the Debian PACKAGES when it is missing.
sanitizer_runtime() {
  local path
  path=$(gcc -print-file-name="$1")
  if [ ! -e "$path" ]; then
    echo "gcc's $2 runtime is missing (Debian $3)" >&2
    return 1
  fi
  echo "$path"
}
