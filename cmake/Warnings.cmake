# Our own targets build with warnings as errors; call qvhub_warnings(target).
function(qvhub_warnings target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Werror
        -Wshadow=local -Wnon-virtual-dtor -Wcast-align -Wnull-dereference
        -Wimplicit-fallthrough -Wformat=2
        # g++ 12 at -O2/-O3 reports overlapping copies inside libstdc++'s string code
        # that cannot happen.
        $<$<NOT:$<CONFIG:Debug>>:-Wno-restrict>)
endfunction()

# A module library of the project: src/<dir>, namespace qvhub::<dir>.
function(qvhub_module target)
    cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
    add_library(${target} STATIC ${M_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
    qvhub_warnings(${target})
endfunction()

# g++ 12 at -O2/-O3 reports null dereferences inside Asio's headers that cannot happen,
# and takes Asio's recycling allocator of coroutine frames, once inlined, for a
# mismatched new and free. For modules whose sources run Asio coroutines.
function(qvhub_asio_warnings target)
    target_compile_options(${target} PRIVATE
        $<$<NOT:$<CONFIG:Debug>>:-Wno-null-dereference -Wno-mismatched-new-delete>)
endfunction()

# Registrars at namespace scope must survive the link even though nothing names them: the
# feature modules are taken whole ahead of the objects, and linked as usual as well, so a
# module that uses another (files uses frame) names it as an ordinary dependency.
function(qvhub_link_feature_modules target)
    set(whole "")
    foreach(m ${QVHUB_FEATURE_MODULES})
        target_link_libraries(${target} PRIVATE ${m})
        list(APPEND whole "$<TARGET_FILE:${m}>")
    endforeach()
    if(whole)
        target_link_options(${target} PRIVATE "LINKER:--whole-archive" ${whole}
                            "LINKER:--no-whole-archive")
    endif()
endfunction()
