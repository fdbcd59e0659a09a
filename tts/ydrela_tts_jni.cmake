# JNI face of the synthesis engine (com.ydrela.tts.TtsJni), exported by libydrela_tts.
add_library(ydrela_tts_jni STATIC ${CMAKE_CURRENT_LIST_DIR}/ydrela_tts_jni.cpp)
target_link_libraries(ydrela_tts_jni PUBLIC ydrela_tts_engine JNI::JNI)
list(APPEND YDRELA_TTS_UNITS ydrela_tts_jni)
