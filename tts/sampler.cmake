add_library(ydrela_sampler STATIC ${CMAKE_CURRENT_LIST_DIR}/sampler.cpp)
target_include_directories(ydrela_sampler PUBLIC ${CMAKE_CURRENT_LIST_DIR})
list(APPEND YDRELA_TTS_UNITS ydrela_sampler)
