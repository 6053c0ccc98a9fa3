# The text, dBASE and worksheet importers.
target_sources(keldar_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/importers.cpp)
