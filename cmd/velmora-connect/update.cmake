# The update transaction and the recover command, as a library of their own; the connector's
# CMakeLists includes this file and links velmora_connect_update.
velmora_module(connect_update
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update.cpp ${CMAKE_CURRENT_LIST_DIR}/update_lock_posix.cpp
          ${CMAKE_CURRENT_LIST_DIR}/update_system.cpp ${CMAKE_CURRENT_LIST_DIR}/recover.cpp
  DEPS velmora_svcswitch velmora_pkgmanifest velmora_store velmora_service_control fmt::fmt)
velmora_test(connect_update_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_test.cpp
  DEPS velmora_connect_update velmora_winacl)
