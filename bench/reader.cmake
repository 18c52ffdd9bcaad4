# Manifest reader throughput against RapidJSON's strict SAX reader
# (Debian package rapidjson-dev, used here only).
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/reader.h)
if(RAPIDJSON_INCLUDE_DIR)
  add_executable(velmor_manifest_throughput ${CMAKE_CURRENT_LIST_DIR}/manifest_throughput.cpp)
  target_include_directories(velmor_manifest_throughput SYSTEM PRIVATE ${RAPIDJSON_INCLUDE_DIR})
  # Give RapidJSON its SIMD white-space skipping: the x86-64 baseline has SSE2.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    target_compile_definitions(velmor_manifest_throughput PRIVATE RAPIDJSON_SSE2)
  endif()
  target_link_libraries(velmor_manifest_throughput PRIVATE velmor_core)
else()
  message(WARNING "rapidjson/reader.h not found (apt-get install rapidjson-dev): "
                  "velmor_manifest_throughput is not built")
endif()
