# The RTSP client side, which nothing in the camera starts: client media
# sessions with SDP parsing, the RTSP client, and the RTSP-over-HTTP
# tunnelling listener. Its tests (with those of the engine's receive side)
# live in streaming/client/tests.
target_sources(streaming PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/MediaSession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RTSPClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RTSPOverHTTPServer.cpp
)

if(ORVIX_TESTS)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/../client/tests ${CMAKE_CURRENT_BINARY_DIR}/client-tests)
endif()
