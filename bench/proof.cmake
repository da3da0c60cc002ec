vellant_add_bench(proof_bench SOURCES proof_bench.cpp LIBS vellant_proof OpenSSL::Crypto)
