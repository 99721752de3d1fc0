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
# the size, that read is left as it is; when its reader is neither the known one nor bounded, the configure
# step stops, so that an unchecked reader is never built in silence.
#
# The private data inside the trailer is a ValueTree in the framework's binary form, and the wrapper hands
# it to ValueTree::readFromData, which trusts every count and size in it: one changed byte there turns a
# property, child or array count into billions of loop turns, or a binary size into a gigabyte allocation,
# and the host hangs while it opens the project. The second amendment walks the private data first, within
# its bytes, and ignores private data whose walk fails (as if the trailer held none); healthy private data
# reads as before. When the wrapper's private data reader is not the known one, the configure step stops.
#
# The third amendment is not about the state: the wrapper's controller answers a host's
# getMidiControllerAssignment by indexing its [16][Vst::kCountCtrlNumber] table with the host's channel and
# controller numbers unchecked, so a host (or a checker) that asks for controller 130, or a negative
# channel, reads outside the table. Numbers outside it (a bus other than the one event input bus, a channel
# outside 0..15, a controller outside 0..kCountCtrlNumber - 1) now answer "no assignment"; every number in
# the table answers as before. When the wrapper's answer is not the known one, the configure step stops.

function(zozo_write_if_changed file text)
    set(old_text "")
    if(EXISTS "${file}")
        file(READ "${file}" old_text)
    endif()
    if(NOT old_text STREQUAL text)
        file(WRITE "${file}" "${text}")
    endif()
endfunction()

# zozo_amend(TEXT FROM TO DONE): replaces the text in the variable named FROM by the text in the variable
# named TO within the variable named TEXT, only when it stands there exactly once; DONE says whether it did.
# Its own names start with zozo_amend_, so that they hide none of the caller's variables.
function(zozo_amend zozo_amend_text zozo_amend_from zozo_amend_to zozo_amend_done)
    string(FIND "${${zozo_amend_text}}" "${${zozo_amend_from}}" zozo_amend_first)
    string(FIND "${${zozo_amend_text}}" "${${zozo_amend_from}}" zozo_amend_last REVERSE)
    if(zozo_amend_first GREATER_EQUAL 0 AND zozo_amend_first EQUAL zozo_amend_last)
        string(REPLACE "${${zozo_amend_from}}" "${${zozo_amend_to}}" zozo_amend_result "${${zozo_amend_text}}")
        set(${zozo_amend_text} "${zozo_amend_result}" PARENT_SCOPE)
        set(${zozo_amend_done} TRUE PARENT_SCOPE)
    else()
        set(${zozo_amend_done} FALSE PARENT_SCOPE)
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

# The private data read, as JUCE 7.0.5 ships it.
set(zozo_private_unchecked [==[
            if (comPluginInstance->getBypassParameter() != nullptr)
            {
                auto privateData = ValueTree::readFromData (data, static_cast<size_t> (sizeInBytes));
]==])

# The same read, after a bounded walk of the bytes.
set(zozo_private_checked [==[
            if (comPluginInstance->getBypassParameter() != nullptr)
            {
                // Amended by the Zozo Devorarod build (cmake/ZozoVst3Trailer.cmake): ValueTree::readFromData
                // trusts the counts and sizes in the saved bytes, so one damaged byte makes it loop over
                // billions of properties, children or array elements, or allocate gigabytes for a binary
                // value, and the host hangs while it opens the project. This walk reads the same encoding
                // (ValueTree::writeToStream, var::writeToStream, OutputStream::writeCompressedInt) the way
                // the reader does, and fails on a count or size that is negative or larger than the bytes
                // that remain, a read past the end, an empty name or type, or nesting deeper than maxDepth.
                // Every element it accepts takes at least one byte, so the read that follows is bounded by
                // the size of the data. Private data that fails is ignored, as if there were none.
                struct PrivateDataWalk
                {
                    enum { maxDepth = 64 }; // a local class has no static members
                    const uint8* at;
                    size_t left;

                    bool skip (size_t n)
                    {
                        if (n > left)
                            return false;
                        at += n;
                        left -= n;
                        return true;
                    }

                    // A size byte (how many little-endian bytes follow, the top bit for a negative value).
                    bool count (int64& n)
                    {
                        if (left == 0)
                            return false;
                        const auto sizeByte = *at;
                        const auto numBytes = (size_t) (sizeByte & 0x7f);
                        if (numBytes > 4 || ! skip (1) || numBytes > left)
                            return false;
                        uint32 magnitude = 0;
                        for (size_t i = 0; i < numBytes; ++i)
                            magnitude |= (uint32) at[i] << (8 * i);
                        skip (numBytes);
                        n = (sizeByte & 0x80) != 0 ? -(int64) (int32) magnitude : (int64) (int32) magnitude;
                        return n >= 0 && n <= (int64) left;
                    }

                    // A string up to its zero byte; false when there is none or the string is empty.
                    bool name()
                    {
                        const auto* end = static_cast<const uint8*> (std::memchr (at, 0, left));
                        return end != nullptr && end != at && skip ((size_t) (end - at) + 1);
                    }

                    // A var: its size, then (unless void) a marker and its value.
                    bool value (int depth)
                    {
                        int64 numBytes = 0;
                        if (! count (numBytes))
                            return false;
                        if (numBytes == 0)
                            return true;
                        const auto marker = *at;
                        skip (1);
                        switch (marker)
                        {
                            case 1:  return skip (4);            // int
                            case 4:                              // double
                            case 6:  return skip (8);            // int64
                            case 2:                              // true
                            case 3:  return true;                // false
                            case 7:                              // array: a count, then its elements
                            {
                                int64 elements = 0;
                                if (depth >= maxDepth || ! count (elements))
                                    return false;
                                for (int64 i = 0; i < elements; ++i)
                                    if (! value (depth + 1))
                                        return false;
                                return true;
                            }
                            default: return skip ((size_t) numBytes - 1); // string, binary, or skipped
                        }
                    }

                    // A tree: its type, its named properties, then its children.
                    bool tree (int depth)
                    {
                        int64 n = 0;
                        if (depth > maxDepth || ! name() || ! count (n))
                            return false;
                        for (int64 i = 0; i < n; ++i)
                            if (! name() || ! value (depth))
                                return false;
                        if (! count (n))
                            return false;
                        for (int64 i = 0; i < n; ++i)
                            if (! tree (depth + 1))
                                return false;
                        return true;
                    }
                };

                if (! PrivateDataWalk { static_cast<const uint8*> (data), static_cast<size_t> (sizeInBytes) }.tree (0))
                    return;

                auto privateData = ValueTree::readFromData (data, static_cast<size_t> (sizeInBytes));
]==])

# The controller assignment lookup, as JUCE 7.0.5 ships it.
set(zozo_midi_unchecked [==[
       #if JUCE_VST3_EMULATE_MIDI_CC_WITH_PARAMETERS
        resultID = midiControllerToParameter[channel][midiControllerNumber];
        return kResultTrue; // Returning false makes some hosts stop asking for further MIDI Controller Assignments
]==])

# The same lookup, within the table.
set(zozo_midi_checked [==[
       #if JUCE_VST3_EMULATE_MIDI_CC_WITH_PARAMETERS
        // Amended by the Zozo Devorarod build (cmake/ZozoVst3Trailer.cmake): the bus, channel and
        // controller numbers come from the host, and the table holds the one event input bus, 16 channels
        // of Vst::kCountCtrlNumber controllers. A number outside it has no assignment, rather than a read
        // outside the table.
        if (busIndex != 0 || ! isPositiveAndBelow ((int) channel, (int) numMIDIChannels)
            || ! isPositiveAndBelow ((int) midiControllerNumber, (int) Vst::kCountCtrlNumber))
            return kResultFalse;

        resultID = midiControllerToParameter[channel][midiControllerNumber];
        return kResultTrue; // Returning false makes some hosts stop asking for further MIDI Controller Assignments
]==])

string(FIND "${zozo_wrapper_text}" "${zozo_trailer_unchecked}" zozo_first)
zozo_amend(zozo_wrapper_text zozo_trailer_unchecked zozo_trailer_checked zozo_amended)
if(zozo_amended)
    set(zozo_trailer_status "state trailer size bounded")
elseif(zozo_first LESS 0 AND zozo_wrapper_text MATCHES
       "if \\([^\n]*(privateDataSize (<|>|<=|>=) [^0\n]|[^\n ]+ (<|>|<=|>=) privateDataSize)")
    set(zozo_trailer_status "the installed reader already bounds the state trailer size")
else()
    message(FATAL_ERROR "${zozo_wrapper_source}: its state trailer reader is not the one "
        "cmake/ZozoVst3Trailer.cmake amends, and no bounds check of the trailer size was found. Check "
        "that the reader bounds privateDataSize by the chunk size before building, and update this step.")
endif()

zozo_amend(zozo_wrapper_text zozo_private_unchecked zozo_private_checked zozo_amended)
if(NOT zozo_amended)
    message(FATAL_ERROR "${zozo_wrapper_source}: its private state reader is not the one "
        "cmake/ZozoVst3Trailer.cmake amends. Check that the counts and sizes in the private data are "
        "bounded by its size before ValueTree::readFromData reads it, and update this step.")
endif()

zozo_amend(zozo_wrapper_text zozo_midi_unchecked zozo_midi_checked zozo_amended)
if(NOT zozo_amended)
    message(FATAL_ERROR "${zozo_wrapper_source}: its MIDI controller assignment lookup is not the one "
        "cmake/ZozoVst3Trailer.cmake amends. Check that getMidiControllerAssignment bounds the host's bus, "
        "channel and controller numbers by its table before it reads it, and update this step.")
endif()

# After every process call the wrapper reports the parameters the plug-in changed, by walking a flag per
# parameter: for 585 parameters that is 19 words and 608 bit tests in every block, though the processor
# changes none of its parameters while it plays. The fourth amendment keeps one more flag, set after a
# parameter's own flag, and walks the parameter flags only when it was set since the last walk; a change
# made while a walk runs sets it again, so it is reported by the next block at the latest, as before.
set(zozo_changes_unchecked [==[
    void setParameterValue (Steinberg::int32 paramIndex, float value)
    {
        cachedParamValues.set (paramIndex, value);
    }

    template <typename Callback>
    void forAllChangedParameters (Callback&& callback)
    {
        cachedParamValues.ifSet ([&] (Steinberg::int32 index, float value)
        {
            callback (cachedParamValues.getParamID (index), value);
        });
    }
]==])

set(zozo_changes_checked [==[
    void setParameterValue (Steinberg::int32 paramIndex, float value)
    {
        cachedParamValues.set (paramIndex, value);
        // Amended by the Zozo Devorarod build (cmake/ZozoVst3Trailer.cmake): see forAllChangedParameters.
        anyParameterChanged.store (true, std::memory_order_release);
    }

    template <typename Callback>
    void forAllChangedParameters (Callback&& callback)
    {
        // Amended by the Zozo Devorarod build (cmake/ZozoVst3Trailer.cmake): the flags are walked only
        // when some parameter was set since the last walk.
        if (! anyParameterChanged.exchange (false, std::memory_order_acq_rel))
            return;

        cachedParamValues.ifSet ([&] (Steinberg::int32 index, float value)
        {
            callback (cachedParamValues.getParamID (index), value);
        });
    }

    std::atomic<bool> anyParameterChanged { false };
]==])

# Only where the one setter of a parameter's flag is the one amended here, so that no flag is set without
# the added one.
string(FIND "${zozo_wrapper_text}" "cachedParamValues.set (" zozo_setters)
string(FIND "${zozo_wrapper_text}" "cachedParamValues.set (" zozo_setters_last REVERSE)
set(zozo_amended FALSE)
if(zozo_setters EQUAL zozo_setters_last)
    zozo_amend(zozo_wrapper_text zozo_changes_unchecked zozo_changes_checked zozo_amended)
endif()
if(zozo_amended)
    set(zozo_changes_status "changed parameters walked only after a change")
else()
    # A wrapper that reports its changed parameters some other way is compiled as it stands.
    set(zozo_changes_status "changed-parameter report left as the wrapper has it")
endif()

set(zozo_wrapper_copy_dir "${CMAKE_BINARY_DIR}/zozo_vst3_wrapper")
set(zozo_wrapper_copy "${zozo_wrapper_copy_dir}/VST3/juce_VST3_Wrapper.cpp")
set(zozo_wrapper_copy_unit "${zozo_wrapper_copy_dir}/juce_audio_plugin_client_VST3.cpp")
set(zozo_wrapper_unit_text "// The framework's VST3 wrapper with its state trailer and private data reads and its MIDI \
controller lookup bounded (cmake/ZozoVst3Trailer.cmake).\n#include \"VST3/juce_VST3_Wrapper.cpp\"\n")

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
message(STATUS "VST3 wrapper: ${zozo_trailer_status}, private data walked before it is read, MIDI controller "
    "assignments bounded by their table, ${zozo_changes_status}, in ${zozo_wrapper_copy}")
