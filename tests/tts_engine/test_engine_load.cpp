// Engine load: manifest, tables, talker checks, device choice, failure table and release.
#include "tts_test_support.h"
