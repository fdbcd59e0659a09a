// Decoder inputs bound as the recognition engine binds them, for the benchmarks of bench/stt.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "stt_engine.h"
#include "ydrela_mel.h"

// Turns PCM into a full set of decoder inputs: samples to mel, mel through the encoder, then one
// buffer and one tensor per decoder input. The tensors borrow the buffers, so a caller steps the
// decoder by writing through token, position and mask and by copying each output listed in
// presents back into its self cache. A Bound must outlive the runs that use its values.
struct Bound {
    std::vector<std::vector<uint16_t>> bufs;  // one per decoder input
    std::vector<Ort::Value> values;
    int32_t* token = nullptr;
    int32_t* position = nullptr;
    uint16_t* mask = nullptr;
    std::vector<std::pair<size_t, std::vector<uint16_t>*>> presents;  // output index -> self cache
    std::vector<Ort::Value> enc;  // the encoder run's outputs
};

// Decoder inputs as the engine binds them: cross caches from one encoder run on the same audio,
// zeroed self caches, the mask closed at -100.
inline Bound bind_inputs(SttEngine& E, const std::vector<int16_t>& pcm) {
    Bound b;
    const auto mc = ydrela_mel::config_whisper();
    std::vector<float> wave(pcm.size());
    // Full scale maps to [-1, 1): -32768 gives -1.0, 16384 gives 0.5.
    for (size_t i = 0; i < pcm.size(); ++i) wave[i] = pcm[i] / 32768.0f;
    int frames = 0;
    const std::vector<float> mel = ydrela_mel::compute(wave, E.mel_basis, mc, frames);
    std::vector<uint16_t> mel16(mel.size());
    for (size_t i = 0; i < mel.size(); ++i) mel16[i] = float_to_half(mel[i]);
    const int64_t mshape[3] = {1, 80, frames};
    // The tensor only wraps mel16, which therefore has to stay alive until the encoder run
    // returns.
    Ort::Value in = Ort::Value::CreateTensor(*E.mem_info, mel16.data(), mel16.size() * 2, mshape, 3,
                                             ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16);
    b.enc = E.encoder->Run(Ort::RunOptions{nullptr}, E.enc_in_ptrs.data(), &in, 1, E.enc_out_ptrs.data(),
                           E.enc_out_ptrs.size());
    const std::vector<Ort::Value>& enc = b.enc;
    // Sized once, before the loop: presents keeps pointers to these elements, and growing the
    // vector later would leave them dangling.
    b.bufs.resize(E.dec_in_names.size());
    for (size_t i = 0; i < E.dec_in_names.size(); ++i) {
        const std::string& name = E.dec_in_names[i];
        Ort::TypeInfo ti = E.decoder->GetInputTypeInfo(i);  // owns what info points into
        auto info = ti.GetTensorTypeAndShapeInfo();
        std::vector<int64_t> shape = info.GetShape();
        size_t n = 1;
        // Dynamic dimensions are reported as -1; they become 1 here, in shape itself too, so the
        // tensor below matches the buffer.
        for (auto& d : shape) n *= (size_t)(d = std::max<int64_t>(d, 1));
        const ONNXTensorElementDataType t = info.GetElementType();
        auto& buf = b.bufs[i];
        // Counted in 16-bit units: an int32 element takes two, so shape {1, 1} gives 4 bytes.
        buf.assign(t == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32 ? 2 * n : n, 0);
        // 0xD640 is the half-precision -100: -1.5625 * 2^6.
        if (name == "attention_mask") std::fill(buf.begin(), buf.end(), (uint16_t)0xD640), b.mask = buf.data();
        if (name == "input_ids") b.token = reinterpret_cast<int32_t*>(buf.data());
        if (name == "position_ids") b.position = reinterpret_cast<int32_t*>(buf.data());
        for (size_t k = 0; k < E.enc_out_names.size(); ++k)
            if (E.enc_out_names[k] == name) std::memcpy(buf.data(), enc[k].GetTensorData<uint16_t>(), buf.size() * 2);
        b.values.push_back(Ort::Value::CreateTensor(*E.mem_info, buf.data(), buf.size() * 2, shape.data(),
                                                    shape.size(), t));
        if (name.find("_self_") != std::string::npos) {
            const std::string out = name.substr(0, name.size() - 3) + "_out";  // k_cache_self_L_in -> _out
            for (size_t k = 0; k < E.dec_out_names.size(); ++k)
                if (E.dec_out_names[k] == out) b.presents.emplace_back(k, &buf);
        }
    }
    return b;
}

