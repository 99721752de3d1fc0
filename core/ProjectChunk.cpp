/*
 * Turns the processor's whole state into one chunk and back: version, parameter values, an
 * optional pad block, phase models and, last, the current clip. readProject takes the parts in the
 * order getStateInformation wrote them, fills values an older chunk lacks with defaults and
 * migrates the list. It works on local lists and touches the parameters and the stored set only
 * after the last check, so a refused chunk leaves both as they were. Models and clips enter their
 * pools during parsing, because the lists need the slot numbers the pools answer.
 */
#include "core/ProjectChunk.h"

#include "core/AttackPool.h"
#include "core/ClipRecord.h"
#include "core/PhaseModel.h"
#include "core/Rudo.h"

#include <cmath>
#include <set>

int ProjectChunk::storedCount(int version, int size)
{
    switch (version)
    {
        // This version alone does not tell how many values were stored, so the total size does:
        // 620 bytes are the 4-byte version and 154 floats. A size not listed counts as 319 values,
        // and readProject refuses it if it is too short for them.
        case 123411:
            switch (size)
            {
                case 620: return 154;
                case 616: return 153;
                case 568: return 141;
                case 1016: return 253;
                case 1112: return 277;
                default: return 319;
            }
        case 123415:
        case 123416: return 344;
        case 123418:
        case 123419: return 441;
        case 123420:
        case 123421: return 464;
        case 123422:
        case 123423: return 474;
        case 123424:
        case 123425: return 576;
        case 123426:
        case 123427: return 577;
        case 123428:
        case 123429: return 581;
        case 123430:
        case 123431: return 582;
        case 123432:
        case 123433: return 583;
        case 123434:
        case 123435: return 584;
        case 123436:
        case 123437: return 585;
        default: return -1;
    }
}

bool ProjectChunk::hasPadBlock(int version)
{
    // From 123421 on, odd versions carry the pad block and even ones do not; 123416 and 123419 are
    // the two earlier versions with one.
    return version == 123416 || version == 123419 || (version >= 123421 && version <= 123437 && version % 2 == 1);
}

namespace
{
constexpr int maxModelSlot = 2048;
constexpr int maxClipSlot = 256;

bool inUnitRange(float v) { return v >= 0.0f && v <= 1.0f; } // false for NaN; -0.0 is accepted

float plainOf(const Param* p, float normalised) { return p->convertFrom0to1(normalised); }

// A slot number that went through 0..1 and back can land just beside the whole number, so it is
// rounded, not cut.
int roundedSlot(const Param* p, float normalised) { return (int) std::nearbyint(plainOf(p, normalised)); }

// Index of a parameter in the processor's list.
int indexOf(const Param* p) { return p->getParameterIndex(); }

float defaultOf(const juce::AudioProcessorParameter* p) { return p->getDefaultValue(); }
}

// The migrations of an older chunk's value list; applied identically to a pad set's base.
void Rudo::migrateValues(std::vector<float>& v, int version, int stored) const
{
    if (version == 123432 || version == 123433)
    {
        auto renormalise = [&v](const Param* p, float plain)
        { v[(size_t) indexOf(p)] = p->convertTo0to1(juce::jlimit(p->range.start, p->range.end, plain)); };
        // In these two versions 0..1 spans twelve positions counted from 0, while the plain value
        // counts from 1: 0.0 becomes 1 and 1.0 becomes 11 + 1 = 12, then is normalised again over
        // the present range.
        for (const Param* p : { kit, kickMorph.kit })
            renormalise(p, std::nearbyint(11.0f * v[(size_t) indexOf(p)]) + 1.0f);
        for (const Param* p :
             { kitParts.donorKit[0], kitParts.donorKit[1], kitParts.donorKit[2], kitParts.detail.releaseKit })
            renormalise(p, std::nearbyint(12.0f * v[(size_t) indexOf(p)]));
        for (const LayerParams& lp : layerParams)
        {
            // Fifty positions, 0 to 49: 10/49 stays sample 10, but the last one, 49, moves to the
            // number of bank layers.
            float k = std::nearbyint(49.0f * v[(size_t) indexOf(lp.sample)]);
            if (k == 49.0f)
                k = (float) bankLayers.size();
            renormalise(lp.sample, k);
        }
    }

    if (version <= 123421 && v[(size_t) indexOf(kitParts.on)] > 0.5f)
        v[(size_t) indexOf(kitParts.donorEndMs)] = kitParts.donorEndMs->convertTo0to1(500.0f);

    // The later the version, the fewer switches are forced on: 123429 gets all four, 123430 three,
    // 123434 only legacyDynamics and 123436 none. This overrides the default that readProject
    // filled in for a value the chunk did not hold.
    std::vector<const Param*> switchedOn;
    if (version <= 123429)
        switchedOn = { kitFxModel, legacyAutoFx, legacyRackInput, legacyDynamics };
    else if (version <= 123431)
        switchedOn = { legacyAutoFx, legacyRackInput, legacyDynamics };
    else if (version <= 123433)
        switchedOn = { legacyRackInput, legacyDynamics };
    else if (version <= 123435)
        switchedOn = { legacyDynamics };
    for (const Param* p : switchedOn)
        v[(size_t) indexOf(p)] = 1.0f;

    if ((version == 123422 || version == 123423) && differsFromDefaults(v, stored))
        v[(size_t) indexOf(legacyRoomRounding)] = 1.0f;
}

// Whether any of the first `stored` values, except "Kit" and "Output", is away from its default.
bool Rudo::differsFromDefaults(const std::vector<float>& v, int stored) const
{
    const auto& ps = getParameters();
    // Values from `stored` on are left out because they did not come from the chunk. The small
    // tolerance keeps float rounding from counting as a change.
    for (int i = 0; i < stored && i < ps.size(); ++i)
        if (i != indexOf(kit) && i != indexOf(output) && std::abs(v[(size_t) i] - defaultOf(ps[i])) > 0.000001f)
            return true;
    return false;
}

void Rudo::getStateInformation(juce::MemoryBlock& destData)
{
    const VariantSet set = copySet();
    const AttackPool& pool = *attackPool;
    const auto& ps = getParameters();
    const int modelIndex = indexOf(phaseVoice.model);
    const int clipIndex = indexOf(synthWavSlot);

    // The two slot parameters are saved only while the slot they name holds something, so that a chunk
    // never points at a model or clip it does not carry.
    auto savedValue = [&](int i, float normalised)
    {
        if (i == modelIndex)
        {
            // Saving 0 for an empty slot also keeps the value in step with the model flag written
            // later, since readProject refuses a chunk where the two disagree.
            const int slot = roundedSlot(phaseVoice.model, normalised);
            return slot >= 1 && slot <= maxModelSlot && pool.phasePool.model(slot) != nullptr ? normalised : 0.0f;
        }
        if (i == clipIndex)
        {
            const int slot = roundedSlot(synthWavSlot, normalised);
            return slot >= 1 && slot <= maxClipSlot && pool.clip(slot) != nullptr ? normalised : 0.0f;
        }
        return normalised;
    };

    // Replaces the block's old content; the block is trimmed to the written size when the stream
    // is destroyed.
    juce::MemoryOutputStream out(destData, false);
    const bool withBase = !set.empty();
    out.writeInt(withBase ? ProjectChunk::padVersion : ProjectChunk::plainVersion);
    for (int i = 0; i < ps.size(); ++i)
        out.writeFloat(savedValue(i, ps[i]->getValue()));

    const int currentClip = (int) valueOf(synthWavSlot);
    if (withBase)
    {
        out.writeInt(set.activePad);
        out.writeInt(set.pinMask);
        for (int i = 0; i < ps.size(); ++i)
            out.writeFloat(savedValue(i, i < (int) set.base.size() ? set.base[(size_t) i] : defaultOf(ps[i])));
        out.writeInt((int) set.variables.size());
        // Only parameters that vary between pads are listed, each as its index and one value per
        // pad. For all others readProject gives the pads the base's value.
        for (const auto& entry : set.variables)
        {
            const int index = entry.first->getParameterIndex();
            out.writeInt(index);
            for (const auto& pad : set.pads)
                out.writeFloat(index < (int) pad.size() ? pad[(size_t) index] : 0.0f);
        }

        const int baseClip =
            clipIndex < (int) set.base.size() ? roundedSlot(synthWavSlot, set.base[(size_t) clipIndex]) : 0;
        // -1 says that the base shares the current clip, which is then stored once at the end of
        // the chunk. Otherwise a byte length comes first, 0 for no clip, so that the reader can
        // step over the record.
        if (baseClip == currentClip)
            out.writeInt(-1);
        else
        {
            juce::MemoryOutputStream nested;
            if (baseClip >= 1 && baseClip <= maxClipSlot)
                if (const AttackPool::Clip* clip = pool.clip(baseClip))
                    ClipRecord::write(*clip, nested);
            out.writeInt((int) nested.getDataSize());
            out.write(nested.getData(), nested.getDataSize());
        }
    }

    auto writeModel = [&](int slot)
    {
        const PhaseModel* model = slot >= 1 && slot <= maxModelSlot ? pool.phasePool.model(slot) : nullptr;
        out.writeInt(model != nullptr ? 1 : 0);
        if (model != nullptr)
            model->write(out);
    };
    writeModel((int) valueOf(phaseVoice.model));
    if (withBase)
        writeModel(modelIndex < (int) set.base.size() ? roundedSlot(phaseVoice.model, set.base[(size_t) modelIndex])
                                                      : 0);

    // The current clip has neither flag nor length: readProject takes any bytes left over as a
    // clip, so nothing else may be written after the models.
    if (currentClip >= 1 && currentClip <= maxClipSlot)
        if (const AttackPool::Clip* clip = pool.clip(currentClip))
            ClipRecord::write(*clip, out);
}

// The host's callback returns nothing, so the answer of readProject is dropped.
void Rudo::setStateInformation(const void* data, int sizeInBytes) { readProject(data, sizeInBytes); }

bool Rudo::readProject(const void* data, int size)
{
    if (data == nullptr || size < 4)
        return false;

    juce::MemoryInputStream in(data, (size_t) size, false);
    const int version = in.readInt();
    const int f = ProjectChunk::storedCount(version, size);
    // Compared in 64 bits before any value is read; version 123436, for example, needs 4 x 585 + 4
    // = 2344 bytes.
    if (f < 0 || (juce::int64) size < 4 * (juce::int64) f + 4)
        return false;

    const auto& ps = getParameters();
    const int count = ps.size();
    AttackPool& pool = *attackPool;

    // Reads `stored` values followed by defaults for the rest; false on a value outside 0..1.
    auto readValues = [&](std::vector<float>& values)
    {
        values.resize((size_t) count);
        for (int i = 0; i < count; ++i)
        {
            const float v = i < f ? in.readFloat() : defaultOf(ps[i]);
            if (!inUnitRange(v))
                return false;
            values[(size_t) i] = v;
        }
        return true;
    };

    std::vector<float> values;
    if (!readValues(values))
        return false;
    migrateValues(values, version, f);

    VariantSet set;
    int baseClip = 0;
    const size_t modelIndex = (size_t) indexOf(phaseVoice.model);
    const size_t clipIndex = (size_t) indexOf(synthWavSlot);

    if (ProjectChunk::hasPadBlock(version))
    {
        // Room for the active pad, the pin mask, the base's f values, the variable count and the
        // clip length: 4f + 16 bytes.
        if (in.getNumBytesRemaining() < 4 * (juce::int64) f + 16)
            return false;
        set.activePad = in.readInt();
        set.pinMask = in.readInt();
        if (set.activePad < -1 || set.activePad > 15 || set.pinMask < 0 || set.pinMask >= 65536)
            return false;
        if (!readValues(set.base))
            return false;
        migrateValues(set.base, version, f);
        // Copied after the migration, so each pad starts from migrated values and the entries
        // below replace only what varies.
        for (auto& pad : set.pads)
            pad = set.base;

        const int n = in.readInt();
        // An entry takes 4 + 16 x 4 = 68 bytes, and the last 4 are the clip length; three entries
        // need 208 bytes.
        if (n < 1 || n > VariantSet::maxVariables || in.getNumBytesRemaining() < 68 * (juce::int64) n + 4)
            return false;
        std::set<int> seen;
        for (int e = 0; e < n; ++e)
        {
            const int index = in.readInt();
            if (index < 0 || index >= f || !seen.insert(index).second)
                return false;
            auto* p = dynamic_cast<Param*>(ps[index]);
            const int group = variantGroup(p);
            if (group < 0)
                return false;
            set.variables.push_back({ p, group });
            for (auto& pad : set.pads)
            {
                const float v = in.readFloat();
                if (!inUnitRange(v))
                    return false;
                pad[(size_t) index] = v;
            }
        }

        // The migration looked at the base alone; a pad whose own values leave the defaults needs
        // the switch even when the base does not.
        if (version == 123422 || version == 123423)
            for (auto& pad : set.pads)
                if (differsFromDefaults(pad, f))
                    pad[(size_t) indexOf(legacyRoomRounding)] = 1.0f;

        const int clipBytes = in.readInt();
        if (clipBytes < -1 || clipBytes > in.getNumBytesRemaining())
            return false;
        baseClip = clipBytes;
        if (clipBytes > 0)
        {
            const auto* start = static_cast<const char*>(data) + in.getPosition();
            // A stream of its own keeps the clip reader inside the stated length; the outer stream
            // then skips that length, however much was read.
            juce::MemoryInputStream nested(start, (size_t) clipBytes, false);
            baseClip = pool.read(nested);
            if (baseClip == 0)
                return false;
            in.skipNextBytes(clipBytes);
        }
    }
    const bool withBase = !set.empty();

    if (ProjectChunk::hasModelRecords(version))
    {
        auto readModel = [&](std::vector<float>& list)
        {
            if (in.getNumBytesRemaining() < 4)
                return false;
            const int flag = in.readInt();
            if (flag == 0)
                return list[modelIndex] == 0.0f;
            if (flag != 1 || list[modelIndex] == 0.0f)
                return false;
            PhaseModel model;
            if (!model.read(in))
                return false;
            // The saved slot is only a wish: if another model sits there, or this one is already
            // stored elsewhere, add answers a different slot and the list is rewritten to name it.
            const int slot = pool.phasePool.add(model, roundedSlot(phaseVoice.model, list[modelIndex]));
            if (slot == 0)
                return false;
            list[modelIndex] = phaseVoice.model->convertTo0to1((float) slot);
            return true;
        };
        if (!readModel(values))
            return false;
        if (withBase)
        {
            if (!readModel(set.base))
                return false;
            // The pads were copied from the base while it still held the saved slot number, so
            // they take over the new one.
            for (auto& pad : set.pads)
                pad[modelIndex] = set.base[modelIndex];
        }
    }

    int currentClip = 0;
    if (in.getNumBytesRemaining() >= 1)
    {
        currentClip = pool.read(in);
        if (currentClip == 0)
            return false;
    }
    if ((values[clipIndex] > 0.0f) != (currentClip > 0))
        return false;
    values[clipIndex] = synthWavSlot->convertTo0to1((float) currentClip);

    if (withBase)
    {
        // The -1 can be resolved only now, because the current clip is read last.
        const int u = baseClip == -1 ? currentClip : baseClip;
        if ((set.base[clipIndex] > 0.0f) != (u > 0))
            return false;
        set.base[clipIndex] = synthWavSlot->convertTo0to1((float) u);
        for (auto& pad : set.pads)
            pad[clipIndex] = set.base[clipIndex];
    }

    for (int i = 0; i < count; ++i)
        ps[i]->setValueNotifyingHost(values[(size_t) i]);

    // Worked out after the values are set, since both the switch and the current kit are read from
    // the live parameters.
    bool tag = false;
    if ((version == 123422 || version == 123423) && valueOf(legacyRoomRounding) < 0.5f)
        for (const Stage& stage : kits[(size_t) currentKit()].stages)
            tag = tag || stage.ir != nullptr;
    missingRenderTag.exchange(tag);

    storeSet(set);
    return true;
}
