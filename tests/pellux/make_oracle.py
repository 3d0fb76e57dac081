#!/usr/bin/python3
"""Writes a tiny ONNX "oracle" network and its weight file for the tests.

The description (JSON, argv[1]) names an input blob and output blobs with the exact
values each output must give. The network gates every output on the input:
    gate = clip(mean(input) - gate_bias, 0, 1)     (one value)
    output = ConvTranspose(gate, values)            (the values times the gate)
so a bright frame gives the values as they are and a black one gives zeros.
With "identity": true the network copies its input to its one output
(1x1 convolution with the identity), for the RoiAlign tests.
"""
import json
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def weight_file(path, inputs, outputs):
    data = b"AXNQ" + struct.pack("<HHHH", 1, len(inputs), len(outputs), 0)
    for name, w, h, c in inputs:
        data += name.encode().ljust(64, b"\0") + struct.pack("<IIII", w, h, c, 0)
    for name, typ, fl in outputs:
        data += name.encode().ljust(64, b"\0") + struct.pack("<iiII", typ, fl, 0, 0)
    with open(path, "wb") as f:
        f.write(data)


def main():
    spec = json.load(open(sys.argv[1]))
    inp = spec["input"]
    c, h, w = inp["c"], inp["h"], inp["w"]
    x = helper.make_tensor_value_info(inp["name"], TensorProto.FLOAT, [1, c, h, w])
    nodes, inits, outs, descs = [], [], [], []
    if spec.get("identity"):
        o = spec["outputs"][0]
        eye = np.eye(c, dtype=np.float32).reshape(c, c, 1, 1)
        inits.append(numpy_helper.from_array(eye, "eye"))
        nodes.append(helper.make_node("Conv", [inp["name"], "eye"], [o["name"]], kernel_shape=[1, 1]))
        outs.append(helper.make_tensor_value_info(o["name"], TensorProto.FLOAT, [1, c, h, w]))
        descs.append((o["name"], o["type"], o["fl"]))
    else:
        inits.append(numpy_helper.from_array(np.full((1, c, 1, 1), 1.0 / c, np.float32), "gate_w"))
        inits.append(numpy_helper.from_array(np.array([-float(spec.get("gate_bias", 64))], np.float32), "gate_b"))
        nodes.append(helper.make_node("GlobalAveragePool", [inp["name"]], ["pooled"]))
        nodes.append(helper.make_node("Conv", ["pooled", "gate_w", "gate_b"], ["level"], kernel_shape=[1, 1]))
        nodes.append(helper.make_node("Clip", ["level"], ["gate"], min=0.0, max=1.0))
        for i, o in enumerate(spec["outputs"]):
            oc, oh, ow = o["c"], o["h"], o["w"]
            vals = np.array(o["values"], np.float32).reshape(1, oc, oh, ow)
            inits.append(numpy_helper.from_array(vals, "k%d" % i))
            nodes.append(helper.make_node("ConvTranspose", ["gate", "k%d" % i], [o["name"]], kernel_shape=[oh, ow]))
            outs.append(helper.make_tensor_value_info(o["name"], TensorProto.FLOAT, [1, oc, oh, ow]))
            descs.append((o["name"], o["type"], o["fl"]))
    graph = helper.make_graph(nodes, "oracle", [x], outs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 9)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    onnx.save(model, spec["net"])
    weight_file(spec["blob"], [(inp["name"], w, h, c)], descs)


if __name__ == "__main__":
    main()
