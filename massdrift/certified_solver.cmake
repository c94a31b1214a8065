# The certified pair solver's sources for a target: the dispatcher with the
# baseline kernel, plus one kernel per x86 instruction set, each compiled with
# its own flags only. Contraction into fused multiply-adds would change bits
# that the solver's bounds are proven for, so it is off for all of them.
function(massdrift_certified_solver target root)
  set(dispatch "${root}/massdrift/certified_solver.cpp")
  set(sources "${dispatch}")
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|x64)$")
    set(avx2 "${root}/massdrift/certified_solver_avx2.cpp")
    set(avx512 "${root}/massdrift/certified_solver_avx512.cpp")
    list(APPEND sources "${avx2}" "${avx512}")
    set_source_files_properties("${avx2}" PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma")
    set_source_files_properties("${avx512}" PROPERTIES COMPILE_OPTIONS
      "-mavx512f;-mavx512dq;-mavx512vl;-mavx512bw")
    target_compile_definitions(${target} PRIVATE MASSDRIFT_CERTIFIED_X86)
  endif()
  # -Wno-psabi: the kernels' vector types never cross a function boundary.
  target_sources(${target} PRIVATE ${sources})
  foreach(source ${sources})
    get_source_file_property(options "${source}" COMPILE_OPTIONS)
    if(NOT options)
      set(options "")
    endif()
    list(APPEND options -ffp-contract=off -Wno-psabi)
    list(REMOVE_DUPLICATES options)
    set_source_files_properties("${source}" PROPERTIES COMPILE_OPTIONS "${options}")
  endforeach()
endfunction()
