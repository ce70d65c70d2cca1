# The company-file test measures SQLite's memory around a refused open.
target_link_libraries(${TEST_TARGET} PRIVATE SQLite::SQLite3)
