#!/usr/bin/env bash
# Makes the builder images locally, for a Docker Engine that cannot reach a registry:
#   scripts/builder-images.sh            # into the daemon named by DOCKER_HOST
#
# <prefix>linux:<tag>       a Debian bookworm root file system with SCons and g++, made by
#                           mmdebstrap from the machine's package sources; its entrypoint is scons
#                           and its working directory /src, as the runner expects.
# <prefix>windows:<tag>,    small stand-ins: a static busybox root whose entrypoint acts like
# <prefix>macos:<tag>       SCons on the engine's arguments (prints them, one "warning:" line,
#                           writes bin/godot.<platform>.<target>.<arch>[.exe]); stand_in_fail=<n>
#                           and stand_in_sleep=<seconds> among the arguments make it fail or wait.
# <prefix>linux-mono:<tag>  the same stand-in, plus /usr/local/bin/prime-nuget.sh, which writes the
#                           marker cvn-primed into $NUGET_PACKAGES, and a glue phase
#                           (CVN_MONO_PHASE=glue) that writes the marker .cvn-mono-glue into /src.
#
# Images that already exist are left alone. The Debian root file system is kept as a tar in
# CVN_IMAGE_CACHE (default /var/cache/cvn/builder-images), keyed by how it was made, so only the
# first run on a machine pays for mmdebstrap.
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

# The Debian root with SCons and g++, as a cached tar.
debian_rootfs() {
  local args key tar tmp
  args=(--variant=apt --include=scons,g++ --dpkgopt=force-unsafe-io
    "--dpkgopt=path-exclude=/usr/share/doc/*" "--dpkgopt=path-exclude=/usr/share/man/*"
    "--dpkgopt=path-exclude=/usr/share/locale/*" bookworm -)
  key=$(printf '%s\n' "${args[@]}" | sha256sum | cut -c1-16)
  tar="$cache/debian-bookworm-scons-$key.tar"
  if [ ! -s "$tar" ]; then
    mkdir -p "$cache"
    tmp=$(mktemp "$cache/.rootfs.XXXXXX")
    echo "builder-images: making the Debian root file system (mmdebstrap, a few minutes)" >&2
    if ! mmdebstrap "${args[@]}" >"$tmp" 2>"$tmp.log"; then
      cat "$tmp.log" >&2
      rm -f "$tmp" "$tmp.log"
      return 1
    fi
    rm -f "$tmp.log"
    mv "$tmp" "$tar"
  fi
  echo "$tar"
}

make_linux() {
  local name="${prefix}linux:${tag}" tar
  have_image "$name" && return 0
  tar=$(debian_rootfs)
  "$docker_cmd" import --change 'WORKDIR /src' --change 'ENTRYPOINT ["scons"]' "$tar" "$name" \
    >/dev/null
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
