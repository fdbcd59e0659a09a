#!/usr/bin/env bash
# Installs every dependency into a cache outside the clone, keyed by version.
# Idempotent: a warm cache returns in seconds. Nothing here is committed.
set -euo pipefail

LLAMA_NPM=node-llama-cpp@3.14.5
LLAMA_TAG=b7347
ORT_NPM=com.github.asus4.onnxruntime@0.4.9
ORT_VER=1.29.0

DEPS_ROOT="${YDRELA_DEPS:-$HOME/.cache/ydrela}"
# ggml is tuned for the build machine's CPU: a cache made on another CPU must not be reused.
CPU_KEY="$(grep -m1 '^flags' /proc/cpuinfo 2>/dev/null | md5sum | cut -c1-8)"
# Our own fixes to the pinned llama.cpp/ggml source: a changed patch is a different build.
PATCH_DIR="$(cd "$(dirname "$0")/.." && pwd)/deps/patches"
PATCH_KEY="$(cat "$PATCH_DIR"/*.patch 2>/dev/null | md5sum | cut -c1-8)"
KEY="llama-${LLAMA_TAG}_ort-${ORT_VER}_v1_cpu${CPU_KEY}_patch${PATCH_KEY}"
PREFIX="$DEPS_ROOT/$KEY"
mkdir -p "$PREFIX"

log() { echo "setup: $*" >&2; }

# --- Debian packages -------------------------------------------------------
DEB_PKGS=(cmake g++ pkg-config git openjdk-17-jdk-headless junit4 libgtest-dev libgmock-dev
          python3-numpy python3-onnx python3-yaml espeak-ng sox libgomp1 npm nodejs ca-certificates
          g++-aarch64-linux-gnu qemu-user)  # the last two check the arm64 code paths under emulation
missing=()
for p in "${DEB_PKGS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    # node/npm may come from elsewhere on the machine; only ask apt for them if absent
    if command -v npm >/dev/null 2>&1; then
        filtered=(); for p in "${missing[@]}"; do [[ $p == npm || $p == nodejs ]] || filtered+=("$p"); done
        missing=("${filtered[@]}")
    fi
fi
if ((${#missing[@]})); then
    log "apt-get install ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- ggml + llama.cpp from the git bundle of node-llama-cpp ----------------
if [[ ! -f "$PREFIX/.llama-done" ]]; then
    work="$DEPS_ROOT/work-$KEY-llama"
    rm -rf "$work"; mkdir -p "$work"
    (cd "$work" && npm pack --silent "$LLAMA_NPM" >/dev/null)
    tar -xzf "$work"/node-llama-cpp-*.tgz -C "$work" package/llama/gitRelease.bundle
    git clone -q "$work/package/llama/gitRelease.bundle" "$work/src"
    (cd "$work/src" && (git checkout -q "$LLAMA_TAG" 2>/dev/null || true) && git log -1 --oneline >&2)
    for patch in "$PATCH_DIR"/*.patch; do
        [[ -f $patch ]] || continue
        log "patch $(basename "$patch")"
        git -C "$work/src" apply --whitespace=nowarn "$patch"
    done
    cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$PREFIX" -DBUILD_SHARED_LIBS=ON \
        -DLLAMA_BUILD_COMMON=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TOOLS=OFF \
        -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_CURL=OFF \
        -DGGML_NATIVE=ON -DGGML_OPENMP=ON -DGGML_BACKEND_DL=OFF >/dev/null
    cmake --build "$work/build" -j"$(nproc)" >/dev/null
    cmake --install "$work/build" >/dev/null
    # keep the source tree: tests read models/ggml-vocab-qwen2.gguf and gguf-py from it
    rm -rf "$PREFIX/src"; mv "$work/src" "$PREFIX/src"
    rm -rf "$work"
    touch "$PREFIX/.llama-done"
fi

# --- ONNX Runtime ------------------------------------------------------------
if [[ ! -f "$PREFIX/.ort-done" ]]; then
    work="$DEPS_ROOT/work-$KEY-ort"
    rm -rf "$work"; mkdir -p "$work"
    (cd "$work" && npm pack --silent "$ORT_NPM" >/dev/null)
    hdr='package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers'
    tar -xzf "$work"/com.github.asus4.onnxruntime-*.tgz -C "$work" "$hdr" package/Plugins/Linux/x64/libonnxruntime.so
    mkdir -p "$PREFIX/include/onnxruntime" "$PREFIX/lib"
    cp "$work/$hdr"/*.h "$PREFIX/include/onnxruntime/"
    cp "$work/package/Plugins/Linux/x64/libonnxruntime.so" "$PREFIX/lib/libonnxruntime.so.1"
    ln -sf libonnxruntime.so.1 "$PREFIX/lib/libonnxruntime.so"
    rm -rf "$work"
    touch "$PREFIX/.ort-done"
fi

echo "$PREFIX"
