# The JUCE modules, compiled once into one static library. The modules are linked privately so that their
# sources are not compiled again into every consumer; the include paths and module definitions are
# re-exported instead.
set(ZOZO_JUCE_DEFINITIONS
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_VST3_CAN_REPLACE_VST2=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_MODAL_LOOPS_PERMITTED=0
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0)

pkg_check_modules(ZOZO_CODECS REQUIRED IMPORTED_TARGET flac vorbis vorbisfile vorbisenc ogg)

set(ZOZO_JUCE_MODULES
    juce::juce_core
    juce::juce_events
    juce::juce_data_structures
    juce::juce_graphics
    juce::juce_gui_basics
    juce::juce_gui_extra
    juce::juce_audio_basics
    juce::juce_audio_formats
    juce::juce_audio_processors)

# zozo_juce_library(NAME [extra definitions...]) builds one copy of the modules with the given definitions.
function(zozo_juce_library name)
    add_library(${name} STATIC)
    target_link_libraries(${name}
        PRIVATE ${ZOZO_JUCE_MODULES}
        PUBLIC juce::juce_recommended_config_flags juce::pkgconfig_JUCE_IMG_LINUX_DEPS PkgConfig::ZOZO_CODECS
               zozo_flags)
    target_compile_definitions(${name}
        PUBLIC ${ZOZO_JUCE_DEFINITIONS} ${ARGN}
        INTERFACE $<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>)
    target_include_directories(${name} INTERFACE $<TARGET_PROPERTY:${name},INCLUDE_DIRECTORIES>)
    set_target_properties(${name} PROPERTIES
        POSITION_INDEPENDENT_CODE TRUE
        VISIBILITY_INLINES_HIDDEN TRUE
        C_VISIBILITY_PRESET hidden
        CXX_VISIBILITY_PRESET hidden)
endfunction()

zozo_juce_library(zozo_juce JUCE_PLUGINHOST_VST3=0)

# FFTW (single precision) and OpenBLAS's single-threaded build, linked by its own path so that a threaded
# OpenBLAS selected through the system's alternatives is never the one loaded inside a host.
find_library(ZOZO_FFTWF fftw3f REQUIRED)
find_library(ZOZO_OPENBLAS_SERIAL openblas
    PATHS /usr/lib/x86_64-linux-gnu/openblas-serial NO_DEFAULT_PATH REQUIRED)
find_path(ZOZO_CBLAS_INCLUDE cblas.h
    PATHS /usr/include/x86_64-linux-gnu/openblas-serial /usr/include/openblas NO_DEFAULT_PATH)
if(NOT ZOZO_CBLAS_INCLUDE)
    find_path(ZOZO_CBLAS_INCLUDE cblas.h REQUIRED)
endif()

find_package(Threads REQUIRED)

# Usage requirements of the system's own code.
add_library(zozo_system_usage INTERFACE)
target_link_libraries(zozo_system_usage INTERFACE zozo_juce zozo_flags ${ZOZO_FFTWF} ${ZOZO_OPENBLAS_SERIAL}
    Threads::Threads ${CMAKE_DL_LIBS})
target_include_directories(zozo_system_usage INTERFACE ${PROJECT_SOURCE_DIR} ${ZOZO_CBLAS_INCLUDE})

# zozo_subsystem(NAME) makes the object library of one subsystem folder from every source in it.
function(zozo_subsystem name)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(NOT sources)
        set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
    endif()
    add_library(${name} OBJECT ${sources})
    target_link_libraries(${name} PUBLIC zozo_system_usage)
    target_compile_options(${name} PRIVATE ${ZOZO_WARNINGS})
    set_target_properties(${name} PROPERTIES
        POSITION_INDEPENDENT_CODE TRUE
        VISIBILITY_INLINES_HIDDEN TRUE
        CXX_VISIBILITY_PRESET hidden)
endfunction()
