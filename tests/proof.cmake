vellant_add_test(proof_test SOURCES proof_test.cpp LIBS vellant_proof)
