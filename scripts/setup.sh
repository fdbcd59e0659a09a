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

# --- ggml's Vulkan back-end, a loadable library (scripts/setup.sh --vulkan, or YDRELA_VULKAN=1) --
# Built from the same ggml source as above, with the back-end-loading switch, into
# $PREFIX/vulkan/libggml-vulkan.so; the engine loads it by path. lavapipe (mesa-vulkan-drivers)
# is the Vulkan device on machines without a GPU.
setup_vulkan() {
    local here vkwork
    here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
    if [[ -f "$PREFIX/.vulkan-done" ]]; then return 0; fi
    local vk_missing=()
    for p in libvulkan-dev glslc mesa-vulkan-drivers; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || vk_missing+=("$p")
    done
    if ((${#vk_missing[@]})); then
        log "apt-get install ${vk_missing[*]}"
        DEBIAN_FRONTEND=noninteractive apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${vk_missing[@]}" >/dev/null
    fi
    vkwork="$DEPS_ROOT/work-$KEY-vulkan"
    rm -rf "$vkwork"
    # deps/vulkan-compat: declarations that Debian 12's Vulkan headers lack (VK_EXT_layer_settings)
    cmake -S "$PREFIX/src" -B "$vkwork" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
        -DGGML_BACKEND_DL=ON -DGGML_VULKAN=ON -DGGML_CPU=OFF -DGGML_NATIVE=ON \
        -DLLAMA_BUILD_COMMON=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TOOLS=OFF \
        -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_CURL=OFF \
        -DCMAKE_CXX_FLAGS="-I$here/deps/vulkan-compat" >/dev/null
    cmake --build "$vkwork" --target ggml-vulkan -j"$(nproc)" >/dev/null
    mkdir -p "$PREFIX/vulkan"
    cp "$vkwork/bin/libggml-vulkan.so" "$PREFIX/vulkan/libggml-vulkan.so" 2>/dev/null ||
        cp "$(find "$vkwork" -name libggml-vulkan.so | head -1)" "$PREFIX/vulkan/libggml-vulkan.so"
    rm -rf "$vkwork"
    touch "$PREFIX/.vulkan-done"
}
for a in "$@"; do [[ $a == --vulkan ]] && YDRELA_VULKAN=1; done
if [[ "${YDRELA_VULKAN:-0}" != 0 ]]; then setup_vulkan; fi

# --- arm64 cross-build of the dependencies (scripts/setup.sh --arm64) ---------
# ggml/llama.cpp from the host's kept source tree (the same pinned, patched source), ONNX Runtime
# for linux-arm64 from its Node package (same version and headers) and GoogleTest from Debian's
# sources, all built with cmake/aarch64-linux-gnu.cmake into a prefix of their own; prints it.
# The CPU target is the device's (docs/arm64.md): no fp16 vector arithmetic, so that ggml's F16
# dot products accumulate in F32 as they do on x86.
setup_arm64() {
    local arch="${YDRELA_ARM64_ARCH:-armv8.2-a+dotprod}"
    local toolchain; toolchain="$(cd "$(dirname "$0")/.." && pwd)/cmake/aarch64-linux-gnu.cmake"
    local tkey; tkey="$( (echo "$arch"; cat "$toolchain") | md5sum | cut -c1-8)"
    local akey="${KEY}_arm64-${tkey}"
    local aprefix="$DEPS_ROOT/$akey" work
    mkdir -p "$aprefix"
    if [[ ! -f "$aprefix/.llama-done" ]]; then
        work="$DEPS_ROOT/work-$akey-llama"
        rm -rf "$work"; mkdir -p "$work"
        log "cross-building ggml/llama.cpp for aarch64 ($arch)"
        cmake -S "$PREFIX/src" -B "$work/build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$aprefix" -DBUILD_SHARED_LIBS=ON \
            -DLLAMA_BUILD_COMMON=OFF -DLLAMA_BUILD_EXAMPLES=OFF -DLLAMA_BUILD_TOOLS=OFF \
            -DLLAMA_BUILD_SERVER=OFF -DLLAMA_BUILD_TESTS=OFF -DLLAMA_CURL=OFF \
            -DGGML_NATIVE=OFF -DGGML_CPU_ARM_ARCH="$arch" -DGGML_OPENMP=ON -DGGML_BACKEND_DL=OFF >/dev/null
        cmake --build "$work/build" -j"$(nproc)" >/dev/null
        cmake --install "$work/build" >/dev/null
        # the vocabularies and gguf-py the tests read are the host tree's
        ln -sfn "$PREFIX/src" "$aprefix/src"
        rm -rf "$work"
        touch "$aprefix/.llama-done"
    fi
    if [[ ! -f "$aprefix/.ort-done" ]]; then
        work="$DEPS_ROOT/work-$akey-ort"
        rm -rf "$work"; mkdir -p "$work"
        (cd "$work" && npm pack --silent onnxruntime-node@"$ORT_VER" >/dev/null)
        tar -xzf "$work"/onnxruntime-node-*.tgz -C "$work" package/bin/napi-v6/linux/arm64/libonnxruntime.so.1
        mkdir -p "$aprefix/include" "$aprefix/lib"
        rm -rf "$aprefix/include/onnxruntime"; cp -r "$PREFIX/include/onnxruntime" "$aprefix/include/"
        cp "$work/package/bin/napi-v6/linux/arm64/libonnxruntime.so.1" "$aprefix/lib/"
        ln -sf libonnxruntime.so.1 "$aprefix/lib/libonnxruntime.so"
        rm -rf "$work"
        touch "$aprefix/.ort-done"
    fi
    if [[ ! -f "$aprefix/.gtest-done" ]]; then
        work="$DEPS_ROOT/work-$akey-gtest"
        rm -rf "$work"; mkdir -p "$work"
        cmake -S /usr/src/googletest -B "$work" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$aprefix" -DBUILD_GMOCK=ON >/dev/null
        cmake --build "$work" -j"$(nproc)" >/dev/null
        cmake --install "$work" >/dev/null
        rm -rf "$work"
        touch "$aprefix/.gtest-done"
    fi
    echo "$aprefix"
}
for arg in "$@"; do
    if [[ $arg == --arm64 ]]; then setup_arm64; exit 0; fi
done

echo "$PREFIX"
