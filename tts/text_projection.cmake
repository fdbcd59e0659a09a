# Text projection: text embeddings into the talker's width, blocked and threaded.
add_library(ydrela_text_projection STATIC ${CMAKE_CURRENT_LIST_DIR}/text_projection.cpp)
target_include_directories(ydrela_text_projection PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ydrela_text_projection PRIVATE ydrela_common)
list(APPEND YDRELA_TTS_UNITS ydrela_text_projection)
