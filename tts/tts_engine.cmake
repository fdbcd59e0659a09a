# Synthesis engine: load, release and one request from text to WAV.
add_library(ydrela_tts_engine STATIC ${CMAKE_CURRENT_LIST_DIR}/tts_engine.cpp)
target_include_directories(ydrela_tts_engine PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ydrela_tts_engine PUBLIC ydrela_cp_inference ydrela_decode_worker ydrela_sampler
  ydrela_text_projection ydrela_text_tokenizer ydrela_speaker_encoder ydrela_decoder ydrela_common llama ggml::ggml
  ggml::ggml-base)
list(APPEND YDRELA_TTS_UNITS ydrela_tts_engine)
