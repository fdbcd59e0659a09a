# The speech-token decoder on a thread of the request's own, beside the frame loop.
find_package(Threads REQUIRED)
add_library(ydrela_decode_worker STATIC ${CMAKE_CURRENT_LIST_DIR}/decode_worker.cpp)
target_include_directories(ydrela_decode_worker PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(ydrela_decode_worker PUBLIC ydrela_decoder Threads::Threads PRIVATE ydrela_common)
list(APPEND YDRELA_TTS_UNITS ydrela_decode_worker)
