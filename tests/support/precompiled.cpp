// The source of the test programs' precompiled header (tests/CMakeLists.txt): the
// header is made from the list given there; this file compiles to nothing.
