# Speaker encoder (x-vectors on ggml) and the x-vector tool built from the same source.
add_library(ydrela_speaker_encoder STATIC ${CMAKE_CURRENT_LIST_DIR}/speaker_encoder.cpp ${CMAKE_CURRENT_LIST_DIR}/spk_conv.cpp)
target_include_directories(ydrela_speaker_encoder PUBLIC ${CMAKE_CURRENT_LIST_DIR})
# the decoder's vector helpers (a header only)
target_include_directories(ydrela_speaker_encoder PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../decoder)
target_link_libraries(ydrela_speaker_encoder PUBLIC ydrela_mel ydrela_common ggml::ggml ggml::ggml-base ggml::ggml-cpu)
list(APPEND YDRELA_TTS_UNITS ydrela_speaker_encoder)

# spk_embed_tool: the encoder and the mel front-end compiled in; llama.cpp is listed but never called.
add_executable(spk_embed_tool ${CMAKE_CURRENT_LIST_DIR}/speaker_encoder.cpp ${CMAKE_CURRENT_LIST_DIR}/spk_conv.cpp)
target_compile_definitions(spk_embed_tool PRIVATE YDRELA_SPK_EMBED_TOOL_MAIN)
target_include_directories(spk_embed_tool PRIVATE ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/../decoder)
target_link_libraries(spk_embed_tool PRIVATE ydrela_mel ydrela_common ggml::ggml ggml::ggml-base ggml::ggml-cpu llama)
target_link_options(spk_embed_tool PRIVATE "LINKER:--no-as-needed")
set_target_properties(spk_embed_tool PROPERTIES INSTALL_RPATH "")  # installed, it uses the default library search path
