# Libraries of the model runtime and the model decryption (Debian 12 packages libssl-dev,
# libonnx-dev, libprotobuf-dev, libopencv-dev).
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(Protobuf REQUIRED)
find_package(OpenCV 4.6 REQUIRED COMPONENTS core dnn)

# Only the generated ONNX protobuf classes are needed; the ONNX package's own CMake config also
# lists tools that Debian does not ship, so the library is found directly.
find_path(ZLK_ONNX_INCLUDE_DIR onnx/onnx_pb.h REQUIRED)
find_library(ZLK_ONNX_PROTO_LIBRARY onnx_proto REQUIRED)
if(NOT TARGET zlk::onnx_proto)
  add_library(zlk::onnx_proto UNKNOWN IMPORTED GLOBAL)
  set_target_properties(zlk::onnx_proto PROPERTIES
    IMPORTED_LOCATION "${ZLK_ONNX_PROTO_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${ZLK_ONNX_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS "ONNX_ML=1;ONNX_NAMESPACE=onnx"
    INTERFACE_LINK_LIBRARIES "protobuf::libprotobuf")
endif()
