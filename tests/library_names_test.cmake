# Lists the symbols that libsvcstart.a defines with external linkage and
# fails on any outside the namespace svcstart, so that the library links
# into a program that has a platform or a service of its own. Weak
# definitions of the standard library's templates (instantiations the
# compiler emits in every object that uses them) are exempt.
#   cmake -DNM=... -DLIBRARY=.../libsvcstart.a -P library_names_test.cmake
# Catches a function, variable, vtable or static member of the library's
# own code defined outside svcstart, in the global namespace or another.

execute_process(COMMAND "${NM}" --defined-only --extern-only --format=posix "${LIBRARY}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} ${LIBRARY} failed: ${failed}")
endif()

# Mangled names: an entity in svcstart is nested in it (N, then cv- and
# ref-qualifiers, then 8svcstart), also as the vtable, typeinfo, typeinfo
# name or guard variable of one (_ZTV, _ZTI, _ZTS, _ZGV) and as a local
# static of one of its functions (_ZZ). The standard library's names start
# with St (std::) or one of its abbreviations (Sa std::allocator, Sb
# std::basic_string, Ss, Si, So, Sd), or are the operators new and delete,
# whose placement forms <new> defines inline.
set(ours "^_Z(T[VIST]|GV)?Z?N[rVKRO]*8svcstart")
set(standard "^_Z(T[VIST]|GV)?Z?(N[rVKRO]*)?(St|S[abdios]|9__gnu_cxx)|^_Z(nw|na|dl|da)")
set(count 0)
set(strays "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # "NAME TYPE VALUE SIZE"; archive members appear as "member.o[...]:".
  if(NOT line MATCHES "^([^ ]+) ([A-Za-z]) ")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(type "${CMAKE_MATCH_2}")
  math(EXPR count "${count} + 1")
  if(name MATCHES "${ours}")
    continue()
  endif()
  if(type MATCHES "^[WVwvu]$" AND name MATCHES "${standard}")
    continue()
  endif()
  string(APPEND strays "\n  ${type} ${name}")
endforeach()

if(count EQUAL 0)
  message(FATAL_ERROR "${LIBRARY} defines no symbol at all:\n${listing}")
endif()
if(NOT strays STREQUAL "")
  message(FATAL_ERROR "${LIBRARY} defines symbols outside the namespace svcstart "
                      "(c++filt shows them demangled):${strays}")
endif()
message(STATUS "${count} symbols, all in svcstart or weak standard instantiations")
