# The parser runtime and the grammars, compiled as C from their npm source packages (deps/install.sh
# puts them in deps/grammars/node_modules), and the grammars' published tags queries embedded.
set(QUELT_GRAMMARS ${PROJECT_SOURCE_DIR}/deps/grammars/node_modules)
set(QUELT_TS_RUNTIME ${QUELT_GRAMMARS}/tree-sitter/vendor/tree-sitter/lib)
if(NOT EXISTS ${QUELT_TS_RUNTIME}/src/lib.c)
  message(FATAL_ERROR "The parser sources are missing: run deps/install.sh (${QUELT_TS_RUNTIME})")
endif()

# Each package keeps its layout: the php and typescript scanners include ../../common/scanner.h.
set(QUELT_GRAMMAR_DIRS
  tree-sitter-c/src tree-sitter-cpp/src tree-sitter-c-sharp/src tree-sitter-go/src
  tree-sitter-java/src tree-sitter-javascript/src tree-sitter-php/php/src tree-sitter-python/src
  tree-sitter-ruby/src tree-sitter-rust/src tree-sitter-typescript/typescript/src
  tree-sitter-typescript/tsx/src)
set(QUELT_GRAMMAR_SOURCES ${QUELT_TS_RUNTIME}/src/lib.c)
foreach(dir ${QUELT_GRAMMAR_DIRS})
  list(APPEND QUELT_GRAMMAR_SOURCES ${QUELT_GRAMMARS}/${dir}/parser.c)
  if(EXISTS ${QUELT_GRAMMARS}/${dir}/scanner.c)
    list(APPEND QUELT_GRAMMAR_SOURCES ${QUELT_GRAMMARS}/${dir}/scanner.c)
    # A shared scanner header finds tree_sitter/*.h through the grammar's own src folder.
    set_property(SOURCE ${QUELT_GRAMMARS}/${dir}/scanner.c APPEND PROPERTY INCLUDE_DIRECTORIES ${QUELT_GRAMMARS}/${dir})
  endif()
endforeach()
add_library(quelt_grammars STATIC ${QUELT_GRAMMAR_SOURCES})
set_target_properties(quelt_grammars PROPERTIES C_STANDARD 11 C_EXTENSIONS ON)
target_include_directories(quelt_grammars PRIVATE ${QUELT_TS_RUNTIME}/src)
target_include_directories(quelt_grammars SYSTEM PUBLIC ${QUELT_TS_RUNTIME}/include)
# Generated tables: their warnings are not ours.
target_compile_options(quelt_grammars PRIVATE -w)

set(QUELT_TAGS_QUERIES
  c=tree-sitter-c cpp=tree-sitter-cpp go=tree-sitter-go java=tree-sitter-java
  javascript=tree-sitter-javascript php=tree-sitter-php python=tree-sitter-python
  ruby=tree-sitter-ruby rust=tree-sitter-rust typescript=tree-sitter-typescript)
set(QUELT_TAGS_FILES)
foreach(pair ${QUELT_TAGS_QUERIES})
  string(REPLACE "=" ";" parts ${pair})
  list(GET parts 1 package)
  list(APPEND QUELT_TAGS_FILES ${QUELT_GRAMMARS}/${package}/queries/tags.scm)
endforeach()
set(QUELT_TAGS_EMBED ${CMAKE_BINARY_DIR}/generated/published_tags.cpp)
string(REPLACE ";" "," QUELT_TAGS_PAIRS "${QUELT_TAGS_QUERIES}")
add_custom_command(
  OUTPUT ${QUELT_TAGS_EMBED}
  COMMAND ${CMAKE_COMMAND} -DGRAMMARS=${QUELT_GRAMMARS} -DPAIRS=${QUELT_TAGS_PAIRS}
    -DOUT=${QUELT_TAGS_EMBED} -P ${CMAKE_CURRENT_LIST_DIR}/embed_tags.cmake
  DEPENDS ${QUELT_TAGS_FILES} ${CMAKE_CURRENT_LIST_DIR}/embed_tags.cmake
  COMMENT "Embedding the published tags queries"
  VERBATIM)
