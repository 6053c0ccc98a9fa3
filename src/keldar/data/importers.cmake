# The text, dBASE and worksheet importers, and their own test binary.
target_sources(keldar_core PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/import_common.cpp
    ${CMAKE_CURRENT_LIST_DIR}/text_import.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dbase.cpp
    ${CMAKE_CURRENT_LIST_DIR}/worksheet.cpp)

keldar_add_test(importers_test
    SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/tests/importers_text_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tests/importers_dbase_test.cpp
        ${CMAKE_CURRENT_LIST_DIR}/tests/importers_worksheet_test.cpp
    LIBS keldar_core)
