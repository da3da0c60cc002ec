vellant_add_test(xml_test SOURCES xml_test.cpp LIBS vellant_xml)
