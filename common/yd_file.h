#pragma once
// Every file the project writes goes through here: whole, or not at all.
#include <cstddef>

// Writes n bytes to path (created or replaced). Each write and the close are checked; on any
// failure a regular file at path is removed, so that no truncated file passes for a result (a
// device such as /dev/full is left alone), and false is returned. Writes nothing on stderr.
bool yd_write_file(const char* path, const void* data, size_t n);
