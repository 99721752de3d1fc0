# The VST3 bundle. juce_add_plugin compiles only the wrapper; the modules and the system's code come from
# the static libraries above.
# The wrapper is compiled from an amended copy: its state trailer and private data reads and its MIDI
# controller lookup are bounds-checked.
include(${PROJECT_SOURCE_DIR}/cmake/ZozoVst3Trailer.cmake)

juce_add_plugin(ZozoDevorarod
    PRODUCT_NAME "Zozo Devorarod"
    PLUGIN_NAME "Zozo Devorarod"
    COMPANY_NAME "Zozo"
    COMPANY_WEBSITE ""
    COMPANY_EMAIL ""
    DESCRIPTION "Zozo Devorarod"
    VERSION 2.12.1
    PLUGIN_MANUFACTURER_CODE Vmpt
    PLUGIN_CODE Vmkl
    FORMATS VST3
    IS_SYNTH TRUE
    NEEDS_MIDI_INPUT TRUE
    NEEDS_MIDI_OUTPUT FALSE
    IS_MIDI_EFFECT FALSE
    EDITOR_WANTS_KEYBOARD_FOCUS TRUE
    VST3_CATEGORIES Instrument Synth
    COPY_PLUGIN_AFTER_BUILD FALSE)

target_compile_definitions(ZozoDevorarod PUBLIC ${ZOZO_JUCE_DEFINITIONS})
target_link_libraries(ZozoDevorarod PRIVATE zozo)
# The reference-matching, WAV-export, editor-probe and fit entry points that zozo-host's "match", "export",
# "editor" and "fit" commands call (exported from the module).
target_link_options(ZozoDevorarod_VST3 PRIVATE "LINKER:--undefined=zozoReferenceMatch"
    "LINKER:--undefined=zozoExportSound" "LINKER:--undefined=zozoEditorProbe" "LINKER:--undefined=zozoFitSound")

get_target_property(ZOZO_VST3_DIR ZozoDevorarod_VST3 JUCE_PLUGIN_ARTEFACT_FILE)
set(ZOZO_BUNDLE "${ZOZO_VST3_DIR}" CACHE INTERNAL "Path of the built VST3 bundle")

# The factory bank, written by the generator into the bundle's resources whenever the generator's sources
# change (the generator also links the system's library for its report, which does not change the bank).
set(ZOZO_FACTORY_STAMP "${CMAKE_CURRENT_BINARY_DIR}/zozo_factory_bank.stamp")
add_custom_command(OUTPUT "${ZOZO_FACTORY_STAMP}"
    COMMAND zozo_bankgen "${ZOZO_VST3_DIR}/Contents/Resources/Zozo Factory"
    COMMAND ${CMAKE_COMMAND} -E touch "${ZOZO_FACTORY_STAMP}"
    DEPENDS ${ZOZO_BANKGEN_INPUTS}
    COMMENT "Writing the factory bank into the bundle"
    VERBATIM)
add_custom_target(ZozoFactoryBank DEPENDS "${ZOZO_FACTORY_STAMP}")
add_dependencies(ZozoDevorarod_VST3 ZozoFactoryBank)
