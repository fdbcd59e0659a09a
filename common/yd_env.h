#pragma once
// Environment switches, read with getenv/atoi at the moment they matter.

// Unset: def. Set: atoi of the value (so "" and non-numeric read as 0).
int yd_env_int(const char* name, int def);
// Unset: default_on. Set: atoi(value) != 0.
bool yd_env_on(const char* name, bool default_on = false);
// True when the variable is set, whatever its value.
bool yd_env_present(const char* name);
// The value, or nullptr when unset.
const char* yd_env_str(const char* name);
