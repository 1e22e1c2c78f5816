# The supervisor (src/zelk/process/supervisor_program.c): the small program
# zelk starts as the parent of every command it runs. Built on its own with
# musl as a static position-independent program, so starting it loads
# nothing and costs far less than starting zelk again, and so it runs inside
# any sandbox whatever the sandbox binds. Its bytes go into zelk (a generated
# source of the process layer), which hands them to the kernel as a sealed
# memory file: zelk stays one program to install. It is built the same in
# every build type; sanitizers and coverage stay out of it, as what it runs
# is never zelk's own code.
#
# Debian's musl-gcc links static position-independent programs with the
# start file of a dynamic one, so the start files are named here: musl's
# self-relocating rcrt1.o with its crti.o and crtn.o, and the compiler's own
# crtbeginS.o and crtendS.o. Hardening as zelk's Release program has it,
# where musl supports it (it has no _FORTIFY_SOURCE).
find_program(ZELK_MUSL_GCC musl-gcc REQUIRED)
find_path(ZELK_MUSL_LIB_DIR rcrt1.o
  PATHS "/usr/lib/${CMAKE_SYSTEM_PROCESSOR}-linux-musl" /usr/lib/musl/lib /usr/local/musl/lib
  NO_DEFAULT_PATH REQUIRED)

function(zelk_embed_supervisor target)
  set(source "${PROJECT_SOURCE_DIR}/src/zelk/process/supervisor_program.c")
  set(program "${CMAKE_BINARY_DIR}/zelk-supervise")
  set(bytes "${CMAKE_BINARY_DIR}/generated/supervisor_program_bytes.cc")
  execute_process(COMMAND "${ZELK_MUSL_GCC}" -print-file-name=crtbeginS.o OUTPUT_VARIABLE crt_begin
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND "${ZELK_MUSL_GCC}" -print-file-name=crtendS.o OUTPUT_VARIABLE crt_end
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(flags -std=c11 -Os -Wall -Wextra -Werror=implicit-function-declaration -fPIE -fstack-protector-strong -fstack-clash-protection
            -ffunction-sections -fdata-sections "-I${PROJECT_SOURCE_DIR}/src")
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    list(APPEND flags -fcf-protection)
  endif()
  add_custom_command(
    OUTPUT "${program}"
    COMMAND "${ZELK_MUSL_GCC}" ${flags} -static-pie -nostartfiles -s
            -Wl,-static,-pie,--no-dynamic-linker,-z,text,-z,relro,-z,now,-z,noexecstack,--gc-sections
            -o "${program}"
            "${ZELK_MUSL_LIB_DIR}/rcrt1.o" "${ZELK_MUSL_LIB_DIR}/crti.o" "${crt_begin}" "${source}" "${crt_end}"
            "${ZELK_MUSL_LIB_DIR}/crtn.o"
    DEPENDS "${source}" "${PROJECT_SOURCE_DIR}/src/zelk/process/supervisor_protocol.h"
    COMMENT "Building the supervisor program with musl"
    VERBATIM)
  add_custom_command(
    OUTPUT "${bytes}"
    COMMAND "${CMAKE_COMMAND}" "-DINPUT=${program}" "-DOUTPUT=${bytes}" -P "${PROJECT_SOURCE_DIR}/cmake/embed_supervisor.cmake"
    DEPENDS "${program}" "${PROJECT_SOURCE_DIR}/cmake/embed_supervisor.cmake"
    VERBATIM)
  target_sources(${target} PRIVATE "${bytes}")
  # A file of its own: a new supervisor recompiles its bytes and nothing else.
  set_source_files_properties("${bytes}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
