# The structured logger; handlers that write files live in their own modules.
velmora_module(base_log
  SOURCES log.cpp log_posix.cpp
  DEPS velmora_base fmt::fmt)
velmora_test(base_log_test
  SOURCES log_test.cpp
  DEPS velmora_base_log)
