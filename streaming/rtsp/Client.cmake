# The RTSP client side, which nothing in the camera starts: client media
# sessions with SDP parsing, the RTSP client, and the RTSP-over-HTTP
# tunnelling listener. Its tests (with those of the engine's receive side)
# are in streaming/rtsp/tests, built when STREAMING_CLIENT is set.
target_sources(streaming_rtsp PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/MediaSession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RTSPClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RTSPOverHTTPServer.cpp
)
set(STREAMING_CLIENT ON)
