#Strict JSON decoding over nlohmann's SAX parser, the field reader and the writer.
velmora_module(base_json SOURCES json.cpp json_fields.cpp json_write.cpp DEPS velmora_base
                   nlohmann_json::nlohmann_json)
    velmora_test(base_json_test SOURCES json_test.cpp DEPS velmora_base_json)
