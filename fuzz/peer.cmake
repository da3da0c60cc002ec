# The service peer and the case reader (service_peer.h, case_file.h): the installer service of
# the tests, the conversation fuzzer and the upload benchmark, and the one reader of
# tests/cases/. Included by each build that has them.
find_package(ZLIB REQUIRED)
add_library(vellant_service_peer STATIC ${CMAKE_CURRENT_LIST_DIR}/service_peer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/case_file.cpp)
target_include_directories(vellant_service_peer PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(vellant_service_peer PUBLIC OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB
  PRIVATE vellant_build_options)
target_compile_options(vellant_service_peer PRIVATE ${VELLANT_WARNINGS})

# The cases as the peer reads them, for fuzz/conversation_seeds.py.
add_executable(case_answers ${CMAKE_CURRENT_LIST_DIR}/case_answers.cpp)
target_link_libraries(case_answers PRIVATE vellant_service_peer vellant_build_options)
target_compile_options(case_answers PRIVATE ${VELLANT_WARNINGS})

# The peer on its own, discarding bodies: the fast service of bench/upload.sh.
add_executable(peer_serve ${CMAKE_CURRENT_LIST_DIR}/peer_serve.cpp)
target_link_libraries(peer_serve PRIVATE vellant_service_peer vellant_build_options)
target_compile_options(peer_serve PRIVATE ${VELLANT_WARNINGS})
