# The framework's VST3 wrapper keeps a private trailer at the end of the component's state chunk:
#
#   [plug-in chunk] [int64 0] [private data, n bytes] [int64 n] "JUCEPrivateData"
#
# When a host hands a chunk back, JUCE 7.0.5's reader finds the magic at the end, reads n from the same
# bytes and subtracts it from the chunk size without checking it. One damaged byte in a saved project makes
# the size wrap around and the wrapper reads far outside the buffer, crashing the host while it opens the
# project, before the plug-in's own reader runs.
#
# This step takes the system's wrapper source, amends that one read with a bounds check and compiles the
# bundle against the amended copy in the build tree (nothing of the framework is kept in this repository).
# A trailer whose size is larger than the chunk, or leaves a negative remainder, then counts as no trailer
# at all: the plug-in's own reader gets the bytes as handed over, and validates and refuses them like any
# other damaged chunk. A healthy chunk reads exactly as before. When the installed wrapper already bounds
# the size, the step changes nothing; when its reader is neither the known one nor bounded, the configure
# step stops, so that an unchecked reader is never built in silence.

function(zozo_write_if_changed file text)
    set(old_text "")
    if(EXISTS "${file}")
        file(READ "${file}" old_text)
    endif()
    if(NOT old_text STREQUAL text)
        file(WRITE "${file}" "${text}")
    endif()
endfunction()

set(zozo_wrapper_dir "${JUCE_MODULES_DIR}/juce_audio_plugin_client")
set(zozo_wrapper_source "${zozo_wrapper_dir}/VST3/juce_VST3_Wrapper.cpp")
set(zozo_wrapper_unit "${zozo_wrapper_dir}/juce_audio_plugin_client_VST3.cpp")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${zozo_wrapper_source}")

file(READ "${zozo_wrapper_source}" zozo_wrapper_text)
string(REPLACE "\r\n" "\n" zozo_wrapper_text "${zozo_wrapper_text}")

# The unchecked read, as JUCE 7.0.5 ships it.
set(zozo_trailer_unchecked [==[
                privateDataSize = ByteOrder::swapIfBigEndian (privateDataSize);
                size -= privateDataSize + jucePrivDataIdentifierSize + sizeof (uint64);

                if (privateDataSize > 0)
                    setJucePrivateStateInformation (buffer + size, static_cast<int> (privateDataSize));

                size -= sizeof (uint64);
]==])

# The same read, bounded.
set(zozo_trailer_checked [==[
                privateDataSize = ByteOrder::swapIfBigEndian (privateDataSize);

                // Amended by the Zozo Devorarod build (cmake/ZozoVst3Trailer.cmake): privateDataSize
                // comes from the saved bytes, so a damaged one would wrap "size" around and the reads
                // below would leave the buffer. A size that does not fit in front of the size field
                // and the magic, after the leading zero word, means no trailer: the plug-in gets the
                // bytes as handed over.
                const auto trailerBytes = jucePrivDataIdentifierSize + 2 * sizeof (uint64);

                if (size >= trailerBytes && privateDataSize <= size - trailerBytes)
                {
                    size -= privateDataSize + jucePrivDataIdentifierSize + sizeof (uint64);

                    if (privateDataSize > 0)
                        setJucePrivateStateInformation (buffer + size, static_cast<int> (privateDataSize));

                    size -= sizeof (uint64);
                }
]==])

string(FIND "${zozo_wrapper_text}" "${zozo_trailer_unchecked}" zozo_first)
string(FIND "${zozo_wrapper_text}" "${zozo_trailer_unchecked}" zozo_last REVERSE)

if(zozo_first GREATER_EQUAL 0 AND zozo_first EQUAL zozo_last)
    string(REPLACE "${zozo_trailer_unchecked}" "${zozo_trailer_checked}" zozo_wrapper_text "${zozo_wrapper_text}")

    set(zozo_wrapper_copy_dir "${CMAKE_BINARY_DIR}/zozo_vst3_wrapper")
    set(zozo_wrapper_copy "${zozo_wrapper_copy_dir}/VST3/juce_VST3_Wrapper.cpp")
    set(zozo_wrapper_copy_unit "${zozo_wrapper_copy_dir}/juce_audio_plugin_client_VST3.cpp")
    set(zozo_wrapper_unit_text "// The framework's VST3 wrapper with its state trailer read bounded \
(cmake/ZozoVst3Trailer.cmake).\n#include \"VST3/juce_VST3_Wrapper.cpp\"\n")

    # Written only when the text changes, so that a configure run does not rebuild the wrapper.
    zozo_write_if_changed("${zozo_wrapper_copy}" "${zozo_wrapper_text}")
    zozo_write_if_changed("${zozo_wrapper_copy_unit}" "${zozo_wrapper_unit_text}")

    # The copy's own relative includes ("../utility/...") resolve against the system's module folder.
    set_source_files_properties("${zozo_wrapper_copy_unit}" PROPERTIES
        INCLUDE_DIRECTORIES "${zozo_wrapper_dir}/VST3")

    get_target_property(zozo_client_sources juce_audio_plugin_client_VST3 INTERFACE_SOURCES)
    list(FIND zozo_client_sources "${zozo_wrapper_unit}" zozo_unit_index)
    if(zozo_unit_index LESS 0)
        message(FATAL_ERROR "juce_audio_plugin_client_VST3 does not compile ${zozo_wrapper_unit}; "
            "cmake/ZozoVst3Trailer.cmake cannot put the amended wrapper in its place.")
    endif()
    list(REMOVE_AT zozo_client_sources ${zozo_unit_index})
    list(INSERT zozo_client_sources ${zozo_unit_index} "${zozo_wrapper_copy_unit}")
    set_property(TARGET juce_audio_plugin_client_VST3 PROPERTY INTERFACE_SOURCES ${zozo_client_sources})
    message(STATUS "VST3 wrapper: state trailer size bounded in ${zozo_wrapper_copy}")
elseif(zozo_first LESS 0 AND zozo_wrapper_text MATCHES
       "if \\([^\n]*(privateDataSize (<|>|<=|>=) [^0\n]|[^\n ]+ (<|>|<=|>=) privateDataSize)")
    message(STATUS "VST3 wrapper: the installed reader already bounds the state trailer size; compiled as is")
else()
    message(FATAL_ERROR "${zozo_wrapper_source}: its state trailer reader is not the one "
        "cmake/ZozoVst3Trailer.cmake amends, and no bounds check of the trailer size was found. Check "
        "that the reader bounds privateDataSize by the chunk size before building, and update this step.")
endif()
