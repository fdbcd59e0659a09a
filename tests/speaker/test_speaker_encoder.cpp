#include <gtest/gtest.h>

#include "speaker_encoder.h"

TEST(SpeakerEncoder, FreeNullIsIgnored) { speaker_encoder_free(nullptr); }
