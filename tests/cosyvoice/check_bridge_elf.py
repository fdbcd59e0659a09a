"""libcosyvoice_jni as the application loads it: it needs libcosyvoice, resolves it through the
default search path (no RPATH/RUNPATH), and binds by the five exported JNI names."""
import re
import subprocess
import sys

lib = sys.argv[1]
dyn = subprocess.run(["readelf", "-d", lib], check=True, capture_output=True, text=True).stdout
needed = re.findall(r"\(NEEDED\).*\[(.+?)\]", dyn)
assert "libcosyvoice.so" in needed, f"libcosyvoice.so not needed: {needed}"
assert "(RPATH)" not in dyn and "(RUNPATH)" not in dyn, f"run path set:\n{dyn}"

syms = subprocess.run(["nm", "-D", "--defined-only", lib], check=True, capture_output=True, text=True).stdout
java = sorted(line.split()[-1] for line in syms.splitlines() if " T Java_" in line)
want = sorted("Java_com_ydrela_tts_CosyVoiceJni_" + m
              for m in ("nativeLoad", "nativeLoadVoice", "nativeSynthesize", "nativeFreeVoice", "nativeFree"))
assert java == want, f"JNI exports {java}, want {want}"
# Neither a load hook nor natives registration: binding is by name only.
assert "JNI_OnLoad" not in syms, "unexpected JNI_OnLoad"
print("ok")
