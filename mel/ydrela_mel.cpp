#include "ydrela_mel.h"
