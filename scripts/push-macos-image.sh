#!/usr/bin/env bash
# Publishes a macOS builder image that you made yourself under the name the server looks for. No
# release carries it: it holds the Apple SDK, which may not be redistributed. See docs/macos-sdk.md.
#   scripts/push-macos-image.sh <local image>
# Settings (the same values as the server's): CVN_MACOS_IMAGE_PREFIX, else CVN_IMAGE_PREFIX
# (default "cvn/"); CVN_IMAGE_TAG (default "latest"); DOCKER_HOST for the daemon; DOCKER (the
# docker command). A prefix that names a registry ("registry.example.com/cvn/") is pushed there;
# log in first with `docker login`. A prefix without a registry host only tags the image in the
# daemon, which is what a server on that daemon needs.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <local image>" >&2
  exit 2
fi
src=$1
prefix=${CVN_MACOS_IMAGE_PREFIX:-${CVN_IMAGE_PREFIX:-cvn/}}
tag=${CVN_IMAGE_TAG:-latest}
docker_cmd=${DOCKER:-docker}
dest="${prefix}macos:${tag}"

"$docker_cmd" image inspect "$src" >/dev/null
"$docker_cmd" tag "$src" "$dest"
echo "tagged $src as $dest"
# The first path element names a registry when it holds a dot or a colon, or is "localhost".
first=${prefix%%/*}
if [ "$first" != "$prefix" ] && { [[ $first == *.* ]] || [[ $first == *:* ]] || [ "$first" = localhost ]; }; then
  "$docker_cmd" push "$dest"
fi
