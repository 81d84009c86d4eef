# The async kit: contexts, queues, signals, wait groups, tasks and clocks on one io_context.
velmora_module(base_async
  SOURCES context.cpp async.cpp clock.cpp async_timer.cpp
  DEPS velmora_base Boost::headers Threads::Threads)
velmora_test(base_async_test
  SOURCES async_test.cpp
  DEPS velmora_base_async)
