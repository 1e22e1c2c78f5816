# How the Release program is linked and hardened, stated once: the top
# CMakeLists.txt applies it to the static Release build, zelk and the small
# program that CI checks with readelf (tests/release_probe) alike.
#
# These are the distribution's own flags for its packages (dpkg-buildflags with
# hardening=+all): a position-independent executable, so that address-space
# randomisation covers the program's own code and data, since zelk parses what
# others send it (registry answers, adapter frames, MCP requests, receipts from
# any store); the strong stack protector; _FORTIFY_SOURCE=2 (in optimised
# builds: it works only there); full RELRO with immediate binding; format
# warnings that refuse a non-literal format string; and the stack is never
# executable.
#
# -fcf-protection marks zelk's own code for indirect-branch tracking and shadow
# stacks, but the program gets no such protection: the processor enforces it
# only for a program whose every linked object carries the IBT and SHSTK
# property, and the C library's start files, libyaml.a, libre2.a and most of
# libcrypto.a, as Debian ships them, do not, so the linker leaves the property
# off the program. The flag stays, as its marks cost nothing where they are not
# enforced, so that the program carries the property once those archives do.
#
# A position-independent program gets some 21,000 relative relocations, one per
# pointer in its data (vtables, OpenSSL's tables), that the loader applies at
# every start. Packed relative relocations (DT_RELR, binutils 2.38 and glibc
# 2.36 on) store them in 6.5 KB instead of 500 KB of entries, which the loader
# walks quickly; what start-up still pays is a page fault for each of the
# hundred or so pages of pointers it writes (bench/startup.sh).
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

function(zelk_apply_release_hardening)
  add_compile_options(-fPIE -fstack-protector-strong -Wformat -Werror=format-security)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  check_cxx_compiler_flag(-fcf-protection ZELK_HAVE_CF_PROTECTION)
  if(ZELK_HAVE_CF_PROTECTION)
    add_compile_options(-fcf-protection)
  endif()
  add_link_options(-pie -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
  check_linker_flag(CXX -Wl,-z,pack-relative-relocs ZELK_HAVE_PACKED_RELATIVE_RELOCS)
  if(ZELK_HAVE_PACKED_RELATIVE_RELOCS)
    add_link_options(-Wl,-z,pack-relative-relocs)
  else()
    message(WARNING "the linker cannot pack relative relocations (binutils 2.38 or later): "
                    "the Release program starts more slowly")
  endif()
endfunction()

# The C++ runtime goes into the program itself, like OpenSSL, libyaml and RE2
# (cmake/dependencies.cmake), so that start-up loads no shared library but the
# C library's.
function(zelk_link_runtime_statically target)
  target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
endfunction()
