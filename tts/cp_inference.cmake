add_library(ydrela_cp_inference STATIC ${CMAKE_CURRENT_LIST_DIR}/cp_inference.cpp ${CMAKE_CURRENT_LIST_DIR}/cp_step.cpp)
target_include_directories(ydrela_cp_inference PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ydrela_cp_inference PUBLIC ydrela_sampler ydrela_common ggml::ggml ggml::ggml-base ggml::ggml-cpu PRIVATE ydrela_decoder)
list(APPEND YDRELA_TTS_UNITS ydrela_cp_inference)
