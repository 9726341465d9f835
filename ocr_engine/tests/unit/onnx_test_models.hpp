// Tiny ONNX models written byte by byte, so the runner's contract checks can be exercised
// without a model toolchain. Only the few protobuf fields that these graphs need are encoded.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

namespace glintocr::testing {

// ONNX element types used here.
inline constexpr int kOnnxFloat = 1;
inline constexpr int kOnnxInt64 = 7;

// A declared dimension: a fixed extent, or a symbolic name (dynamic).
using OnnxDim = std::variant<std::int64_t, std::string>;

// An empty dims list still writes a shape, so it declares a scalar and not an unknown shape.
struct OnnxValueInfo {
  std::string name;
  int elem_type = kOnnxFloat;
  std::vector<OnnxDim> dims;
};

struct OnnxNode {
  std::string op_type;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  // Only for "Constant": a float tensor value.
  std::vector<std::int64_t> const_dims;
  // Must hold as many values as the product of const_dims; the encoder writes both as given and
  // doesn't compare them.
  std::vector<float> const_values;
};

inline OnnxNode op(std::string type, std::vector<std::string> inputs,
                   std::vector<std::string> outputs) {
  OnnxNode n;
  n.op_type = std::move(type);
  n.inputs = std::move(inputs);
  n.outputs = std::move(outputs);
  return n;
}

inline OnnxNode constant(std::string output, std::vector<std::int64_t> dims,
                         std::vector<float> values) {
  OnnxNode n = op("Constant", {}, {std::move(output)});
  n.const_dims = std::move(dims);
  n.const_values = std::move(values);
  return n;
}

// Nodes are written in this order, and ONNX requires each node to come after those that produce
// its inputs.
struct OnnxGraph {
  std::vector<OnnxNode> nodes;
  std::vector<OnnxValueInfo> inputs;
  std::vector<OnnxValueInfo> outputs;
};

namespace pb {

// Writes seven bits per byte, lowest first, with the high bit set on all but the last byte: 300
// becomes 0xAC 0x02.
inline void varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
// The low three bits hold the wire type: field 11 with wire type 2 gives 0x5A.
inline void key(std::string& out, int field, int wire) {
  varint(out, (static_cast<std::uint64_t>(field) << 3) | wire);
}
// A negative value is cast to its two's complement and takes ten bytes, as protobuf expects for
// int64.
inline void int_field(std::string& out, int field, std::int64_t v) {
  key(out, field, 0);
  varint(out, static_cast<std::uint64_t>(v));
}
// Serves strings, raw bytes and nested messages alike. The length comes first, so a nested message
// must be finished before it is wrapped, which is why the functions below build from the inside
// out.
inline void bytes_field(std::string& out, int field, const std::string& bytes) {
  key(out, field, 2);
  varint(out, bytes.size());
  out += bytes;
}

inline std::string value_info(const OnnxValueInfo& v) {
  std::string shape;
  for (const auto& d : v.dims) {
    std::string dim;
    // A fixed extent goes to field 1 and a symbolic name to field 2; a dimension carries just one
    // of them.
    if (const auto* n = std::get_if<std::int64_t>(&d)) {
      int_field(dim, 1, *n);
    } else {
      bytes_field(dim, 2, std::get<std::string>(d));
    }
    bytes_field(shape, 1, dim);
  }
  std::string tensor;
  int_field(tensor, 1, v.elem_type);
  bytes_field(tensor, 2, shape);
  std::string type;
  bytes_field(type, 1, tensor);
  std::string out;
  bytes_field(out, 1, v.name);
  bytes_field(out, 2, type);
  return out;
}

inline std::string node(const OnnxNode& n, int index) {
  std::string out;
  for (const auto& i : n.inputs) bytes_field(out, 1, i);
  for (const auto& o : n.outputs) bytes_field(out, 2, o);
  // The index keeps node names distinct within a graph: n0, n1 and so on.
  bytes_field(out, 3, "n" + std::to_string(index));
  bytes_field(out, 4, n.op_type);
  if (n.op_type == "Constant") {
    std::string tensor;
    // Writes one key per dimension, the unpacked form of a repeated field, which protobuf parsers
    // accept as well as the packed one.
    for (auto d : n.const_dims) int_field(tensor, 1, d);
    int_field(tensor, 2, kOnnxFloat);
    std::string raw(n.const_values.size() * sizeof(float), '\0');
    // Copies the floats in host byte order, while ONNX raw data is little-endian, so this relies
    // on a little-endian host.
    std::memcpy(raw.data(), n.const_values.data(), raw.size());
    bytes_field(tensor, 9, raw);
    std::string attr;
    bytes_field(attr, 1, "value");
    bytes_field(attr, 5, tensor);
    int_field(attr, 20, 4);  // AttributeProto.TENSOR
    bytes_field(out, 5, attr);
  }
  return out;
}

}  // namespace pb

inline std::string encode_model(const OnnxGraph& g) {
  std::string graph;
  for (std::size_t i = 0; i < g.nodes.size(); ++i)
    pb::bytes_field(graph, 1, pb::node(g.nodes[i], static_cast<int>(i)));
  pb::bytes_field(graph, 2, "g");
  for (const auto& v : g.inputs) pb::bytes_field(graph, 11, pb::value_info(v));
  for (const auto& v : g.outputs) pb::bytes_field(graph, 12, pb::value_info(v));
  std::string opset;
  pb::bytes_field(opset, 1, "");
  pb::int_field(opset, 2, 13);
  std::string model;
  pb::int_field(model, 1, 8);  // ir_version
  pb::bytes_field(model, 2, "glintocr-tests");
  pb::bytes_field(model, 7, graph);
  pb::bytes_field(model, 8, opset);
  return model;
}

inline void write_model(const std::filesystem::path& path, const OnnxGraph& g) {
  // The temporary stream closes at the end of the statement, so the file is complete when the
  // function returns. Binary mode keeps newline bytes unchanged.
  std::ofstream(path, std::ios::binary) << encode_model(g);
}

// x -> Identity -> y, both declared with `dims`.
inline OnnxGraph identity_graph(std::vector<OnnxDim> in_dims, std::vector<OnnxDim> out_dims,
                                int elem = kOnnxFloat) {
  // Input and output shapes are separate arguments, so a test can declare an output shape that
  // differs from the input's.
  return OnnxGraph{.nodes = {op("Identity", {"x"}, {"y"})},
                   .inputs = {{"x", elem, std::move(in_dims)}},
                   .outputs = {{"y", elem, std::move(out_dims)}}};
}

}  // namespace glintocr::testing
