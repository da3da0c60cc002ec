# A full run's upload with the status screen drawn; bench/upload.sh compares it with curl.
vellant_add_bench(upload_bench SOURCES upload_bench.cpp
  LIBS vellant_shell vellant_installer vellant_display vellant_state vellant_platform
  CURL::libcurl)

# bench/upload.sh's own service is peer_serve (fuzz/peer.cmake), built with the tests.
