# Parts of the engine that nothing in the camera starts: the raw UDP source,
# the audio input device, the audio sample filters and the RTP receive side.
# The RTSP client side (streaming/rtsp/Client.cmake) builds on them.
target_sources(streaming_engine PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/BasicUDPSource.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AudioInputDevice.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AudioSampleFilter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EndianSwap16.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PCMFromuLawAudioSource.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uLawFromPCMAudioSource.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RTPSource.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MultiFramedRTPSource.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimpleRTPSource.cpp
  ${CMAKE_CURRENT_LIST_DIR}/H264VideoRTPSource.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JPEGVideoRTPSource.cpp
)
