#!/usr/bin/env bash
# Makes the builder images locally, for a Docker Engine that cannot reach a registry:
#   scripts/builder-images.sh            # into the daemon named by DOCKER_HOST
#
# <prefix>linux:<tag>       a Debian bookworm root file system with SCons, g++ and ccache, made by
#                           mmdebstrap from the machine's package sources; its working directory is
#                           /src and its entrypoint runs scons there with the container's command,
#                           as the runner expects. /usr/local/lib/cvn-ccache leads its PATH, so an
#                           SCons script that keeps the caller's PATH compiles through ccache, in
#                           depend mode, into the cache the runner mounts (CCACHE_DIR); the
#                           entrypoint gives a cache without a size limit of its own the default
#                           one first (max_size in ccache.conf).
# <prefix>windows:<tag>,    small stand-ins: a static busybox root whose entrypoint acts like
# <prefix>macos:<tag>       SCons on the engine's arguments (prints them, one "warning:" line,
#                           writes bin/godot.<platform>.<target>.<arch>[.exe]); stand_in_fail=<n>
#                           and stand_in_sleep=<seconds> among the arguments make it fail or wait.
# <prefix>linux-mono:<tag>  the same stand-in, plus /usr/local/bin/prime-nuget.sh, which writes the
#                           marker cvn-primed into $NUGET_PACKAGES, and a glue phase
#                           (CVN_MONO_PHASE=glue) that writes the marker .cvn-mono-glue into /src.
#
# Images that already exist are left alone, except a <prefix>linux:<tag> made by another recipe
# (its label cvn.builder-recipe differs), which is made again. The Debian root file system is kept
# as a tar in CVN_IMAGE_CACHE (default /var/cache/cvn/builder-images), keyed by how it was made, so
# only the first run on a machine pays for mmdebstrap.
# Settings: DOCKER_HOST (falls back to CVN_TEST_DOCKER_HOST), CVN_IMAGE_PREFIX (default "cvn/"),
# CVN_IMAGE_TAG (default "latest"), DOCKER (the docker command; default Debian's /usr/bin/docker).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
prefix=${CVN_IMAGE_PREFIX:-cvn/}
tag=${CVN_IMAGE_TAG:-latest}
cache=${CVN_IMAGE_CACHE:-/var/cache/cvn/builder-images}
export DOCKER_HOST=${DOCKER_HOST:-${CVN_TEST_DOCKER_HOST:-}}
if [ -z "$DOCKER_HOST" ]; then
  echo "builder-images: set DOCKER_HOST to the daemon that gets the images" >&2
  exit 2
fi
docker_cmd=${DOCKER:-}
if [ -z "$docker_cmd" ]; then
  if [ -x /usr/bin/docker ]; then docker_cmd=/usr/bin/docker; else docker_cmd=docker; fi
fi

have_image() {
  "$docker_cmd" image inspect "$1" >/dev/null 2>&1
}

# The compiler cache of the Debian image. /usr/local/lib/cvn-ccache leads the image's PATH with one
# link per compiler name of Debian's /usr/lib/ccache, so every compile of an SCons script that
# keeps the caller's PATH goes through ccache. The runner mounts the build's cache at /ccache and
# names it in CCACHE_DIR, with CCACHE_BASEDIR and CCACHE_NOHASHDIR; an SCons script passes its
# compilers PATH but often nothing else of the caller's environment, so the image's system-wide
# ccache.conf says the same.
#
# Depend mode: ccache's default mode runs the preprocessor on every miss to compute the key and
# then compiles, so a cold build preprocesses each unit twice (an engine unit pulls in tens of
# thousands of header lines). In depend mode ccache keys a unit by its source, its arguments and
# the headers listed in the dependency file that the compiler writes while compiling, so a miss
# costs one compile and the hashing of those files. The compiler writes that file only when asked
# (-MD), and the SCons command line stays as the engine gives it, so the links' wrapper adds -MD to
# every compile to an object that does not ask for dependencies itself; without it ccache falls
# back to its default mode for that compile.
linux_ccache_conf() {
  cat <<'CONF'
# The runner's compiler cache and workspace, for compiles whose environment lost CCACHE_DIR,
# CCACHE_BASEDIR and CCACHE_NOHASHDIR; those variables, when present, take precedence.
cache_dir = /ccache
base_dir = /src
hash_dir = false
depend_mode = true
CONF
}

# The wrapper behind every compiler name in /usr/local/lib/cvn-ccache: ccache with the real
# compiler of the same name from /usr/bin, plus -MD for depend mode (above). The dependency file
# lands beside the object (x.o gives x.d).
linux_compile_wrapper() {
  cat <<'SCRIPT'
#!/bin/sh
compiler=/usr/bin/${0##*/}
object=no
for arg in "$@"; do
  case $arg in
    -c) object=yes ;;
    -M | -MM | -MD | -MMD | -E) object=no; break ;;
  esac
done
if [ "$object" = yes ]; then
  exec ccache "$compiler" "$@" -MD
fi
exec ccache "$compiler" "$@"
SCRIPT
}

# The entrypoint of the Debian image. The size limit is written into the cache's own configuration
# file in the volume, and only when that file sets none, so that an operator's `ccache -M` on the
# volume stays in force; the default keeps a busy service from filling its disk.
linux_entrypoint() {
  cat <<'SCRIPT'
#!/bin/sh
# Runs SCons in the working directory with the container's command as its arguments.
# Compiles go through the compiler cache named by CCACHE_DIR (the runner's volume). Without one,
# or when it cannot be written, the compilers are taken straight from PATH: a cache never fails
# a build. A cache whose ccache.conf sets no max_size gets the default limit first.
uncached() {
  PATH=${PATH#/usr/local/lib/cvn-ccache:}
  export PATH
}
if [ -z "${CCACHE_DIR:-}" ]; then
  uncached
elif ! mkdir -p "$CCACHE_DIR" 2>/dev/null || [ ! -w "$CCACHE_DIR" ]; then
  echo "cvn: the compiler cache $CCACHE_DIR is not writable; compiling without it" >&2
  uncached
elif ! grep -qs '^[[:space:]]*max_size[[:space:]]*=' "$CCACHE_DIR/ccache.conf" &&
  ! ccache --set-config=max_size=20G >/dev/null; then
  echo "cvn: could not set the size limit of the compiler cache; compiling without it" >&2
  uncached
fi
exec scons "$@"
SCRIPT
}

# What the Debian image is made from: the mmdebstrap arguments (without the hooks that add the
# entrypoint, the compiler wrapper and the ccache configuration, whose paths differ per run), those
# files and the image settings. Its digest keys the cached root file system and labels the image.
# shellcheck disable=SC2054 # the commas separate mmdebstrap's package names
linux_args=(--variant=apt --include=scons,g++,ccache --dpkgopt=force-unsafe-io
  "--dpkgopt=path-exclude=/usr/share/doc/*" "--dpkgopt=path-exclude=/usr/share/man/*"
  "--dpkgopt=path-exclude=/usr/share/locale/*")
linux_changes=(--change 'WORKDIR /src'
  --change 'ENV PATH=/usr/local/lib/cvn-ccache:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin'
  --change 'ENTRYPOINT ["/usr/local/bin/cvn-scons"]')
linux_recipe() {
  { printf '%s\n' "${linux_args[@]}" "${linux_changes[@]}"; linux_entrypoint; linux_compile_wrapper
    linux_ccache_conf; } |
    sha256sum | cut -c1-16
}

# The Debian root with SCons, g++, ccache, its configuration and wrapper and the entrypoint, as a
# cached tar.
debian_rootfs() {
  local key tar tmp
  key=$(linux_recipe)
  tar="$cache/debian-bookworm-scons-$key.tar"
  if [ ! -s "$tar" ]; then
    mkdir -p "$cache"
    tmp=$(mktemp "$cache/.rootfs.XXXXXX")
    linux_entrypoint >"$tmp.entrypoint"
    linux_ccache_conf >"$tmp.ccache.conf"
    linux_compile_wrapper >"$tmp.compile"
    echo "builder-images: making the Debian root file system (mmdebstrap, a few minutes)" >&2
    # shellcheck disable=SC2016 # mmdebstrap's hook expands $1, the new root
    if ! mmdebstrap "${linux_args[@]}" \
      --customize-hook="upload $tmp.entrypoint /usr/local/bin/cvn-scons" \
      --customize-hook='chmod 755 "$1/usr/local/bin/cvn-scons"' \
      --customize-hook="upload $tmp.ccache.conf /etc/ccache.conf" \
      --customize-hook='chmod 644 "$1/etc/ccache.conf"' \
      --customize-hook='mkdir -p "$1/usr/local/lib/cvn-ccache"' \
      --customize-hook="upload $tmp.compile /usr/local/lib/cvn-ccache/cvn-compile" \
      --customize-hook='chmod 755 "$1/usr/local/lib/cvn-ccache/cvn-compile"' \
      --customize-hook='for c in "$1"/usr/lib/ccache/*; do
        ln -s cvn-compile "$1/usr/local/lib/cvn-ccache/${c##*/}"; done' \
      bookworm - >"$tmp" 2>"$tmp.log"; then
      cat "$tmp.log" >&2
      rm -f "$tmp" "$tmp.log" "$tmp.entrypoint" "$tmp.ccache.conf" "$tmp.compile"
      return 1
    fi
    rm -f "$tmp.log" "$tmp.entrypoint" "$tmp.ccache.conf" "$tmp.compile"
    mv "$tmp" "$tar"
  fi
  echo "$tar"
}

# Made when missing or made by another recipe; the image it replaces is removed when no container
# holds it.
make_linux() {
  local name="${prefix}linux:${tag}" tar key have old
  key=$(linux_recipe)
  have=$("$docker_cmd" image inspect -f '{{index .Config.Labels "cvn.builder-recipe"}}' "$name" \
    2>/dev/null || true)
  [ "$have" = "$key" ] && return 0
  old=$("$docker_cmd" image inspect -f '{{.Id}}' "$name" 2>/dev/null || true)
  tar=$(debian_rootfs)
  "$docker_cmd" import "${linux_changes[@]}" --change "LABEL cvn.builder-recipe=$key" "$tar" \
    "$name" >/dev/null
  if [ -n "$old" ]; then "$docker_cmd" image rm "$old" >/dev/null 2>&1 || true; fi
  echo "builder-images: made $name" >&2
}

# A busybox root file system in directory $1 with the stand-in scripts.
busybox_root() {
  local root=$1 applet busybox
  busybox=$(command -v busybox)
  mkdir -p "$root/bin" "$root/usr/local/bin" "$root/tmp" "$root/src" "$root/etc"
  chmod 1777 "$root/tmp"
  cp "$busybox" "$root/bin/busybox"
  for applet in $("$root/bin/busybox" --list); do
    [ "$applet" = busybox ] || ln -sf busybox "$root/bin/$applet"
  done
  echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
  echo 'root:x:0:' >"$root/etc/group"
  cat >"$root/usr/local/bin/stand-in-scons" <<'SCRIPT'
#!/bin/sh
# Stands in for SCons over the engine tree in /src: reads the arguments the runner passes.
platform=linuxbsd target=editor arch=x86_64 fail=0 nap=0
for a in "$@"; do
  case "$a" in
    platform=*) platform=${a#platform=} ;;
    target=*) target=${a#target=} ;;
    arch=*) arch=${a#arch=} ;;
    stand_in_fail=*) fail=${a#stand_in_fail=} ;;
    stand_in_sleep=*) nap=${a#stand_in_sleep=} ;;
  esac
done
echo "stand-in scons $*"
if [ "${CVN_MONO_PHASE:-}" = glue ]; then
  echo "glue $*" >/src/.cvn-mono-glue
  echo "stand-in: generated the C# glue"
  exit 0
fi
echo "warning: stand-in build image, nothing is compiled" >&2
if [ "$nap" != 0 ]; then sleep "$nap"; fi
if [ "$fail" != 0 ]; then
  echo "stand-in: failing with status $fail as asked" >&2
  exit "$fail"
fi
suffix=
if [ "$platform" = windows ]; then suffix=.exe; fi
mkdir -p /src/bin
echo "stand-in $platform $target $arch" >"/src/bin/godot.$platform.$target.$arch$suffix"
echo "stand-in: wrote bin/godot.$platform.$target.$arch$suffix"
SCRIPT
  cat >"$root/usr/local/bin/prime-nuget.sh" <<'SCRIPT'
#!/bin/sh
# Stands in for the NuGet restore of the engine's projects under $1.
set -e
mkdir -p "$NUGET_PACKAGES"
echo "primed from $1" >"$NUGET_PACKAGES/cvn-primed"
echo "stand-in: primed the NuGet cache in $NUGET_PACKAGES"
SCRIPT
  chmod 755 "$root/usr/local/bin/stand-in-scons" "$root/usr/local/bin/prime-nuget.sh"
}

# The stand-in images share one busybox root, made on first use.
stand_in_tar=
make_stand_in() {
  local name="${prefix}$1:${tag}" root
  have_image "$name" && return 0
  if [ -z "$stand_in_tar" ]; then
    root=$(mktemp -d)
    busybox_root "$root"
    stand_in_tar="$root.tar"
    tar -C "$root" -cf "$stand_in_tar" .
    rm -rf "$root"
  fi
  "$docker_cmd" import --change 'WORKDIR /src' \
    --change 'ENTRYPOINT ["/usr/local/bin/stand-in-scons"]' "$stand_in_tar" "$name" >/dev/null
  echo "builder-images: made $name" >&2
}

cd "$top"
trap 'if [ -n "$stand_in_tar" ]; then rm -f "$stand_in_tar"; fi' EXIT
make_stand_in windows
make_stand_in macos
make_stand_in linux-mono
make_linux
