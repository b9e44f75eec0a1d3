/*
 * Picks a Vulkan device the kernels can run on, opens it and makes textures, buffers and pipeline
 * states on it. Both ways in share one path: an instance is created, every physical device is
 * judged and the highest rank wins; one caller then throws the instance away after reading a name,
 * the other opens the device and fills a Context with what was found. Everything made here shares
 * that Context, and the device settles it on destruction so that late work lets go of it. Failures
 * inside travel as exceptions or as a rank of zero, and the functions that make something turn
 * them into null or empty results, with a reason where the caller passes a string for one.
 */
#include "sys/vulkan/device.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

// GCC names AddressSanitizer builds with a macro, clang with a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define ZLK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test has an #if of its own because a preprocessor without __has_feature cannot parse
// the call, not even behind a defined() on the same line.
#define ZLK_ADDRESS_SANITIZER 1
#endif
#endif
#if ZLK_ADDRESS_SANITIZER
#include <dlfcn.h>
#include <link.h>
#endif

#include "sys/vulkan/context.h"
#include "sys/vulkan/pipeline.h"
#include "sys/vulkan/resources.h"

namespace zlk::sys::vulkan {

using detail::Context;
using detail::VulkanBuffer;
using detail::VulkanError;
using detail::VulkanPipelineState;
using detail::VulkanTexture;

namespace {

// A pointer variable rather than an array, because instance creation takes the address of a list
// of names and this serves as a list of one.
constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

#if ZLK_ADDRESS_SANITIZER
// LeakSanitizer checks at exit. A Vulkan driver the loader has unloaded by then leaves what it
// allocated and still holds as leaks of an unnamed module, which nothing can tell apart or
// suppress: sanitizer builds keep every driver and layer the loader opened for the process's life.
void keepVulkanLibrariesLoaded() {
    // The names are copied out as strings during the iteration and used after it. RTLD_NOLOAD then
    // opens nothing that is not loaded already, and RTLD_NODELETE stays in force for the library,
    // so the returned handles need not be kept.
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* found) {
            // The main program is reported with an empty name, which matches neither pattern
            // below.
            const std::string name = info->dlpi_name ? info->dlpi_name : "";
            if (name.find("libvulkan_") != std::string::npos || name.find("libVkLayer_") != std::string::npos)
                static_cast<std::vector<std::string>*>(found)->push_back(name);
            // Zero goes on to the next loaded object; any other value would end the iteration.
            return 0;
        },
        &names);
    // Outside the iteration, which holds the loader's lock.
    for (const std::string& name : names) dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}
#endif

// Called by Vulkan on whichever thread made the call being reported, with the Context that
// messengerInfo() put into pUserData. The text is handed on as a string because the callback data
// is valid during the callback only.
VKAPI_ATTR VkBool32 VKAPI_CALL onMessage(VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                                         const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    static_cast<Context*>(user)->addMessage(data && data->pMessage ? data->pMessage : "(no message)");
    // VK_FALSE lets the reported call go on; VK_TRUE would ask the layer to abort it.
    return VK_FALSE;
}

// The result holds a bare pointer to `context`, so the context has to outlive both the instance
// creation this is chained to and the messenger made from it.
VkDebugUtilsMessengerCreateInfoEXT messengerInfo(Context& context) {
    auto info =
        detail::make<VkDebugUtilsMessengerCreateInfoEXT>(VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
    // Verbose and informational messages are left out, so what gets collected is warnings and
    // errors.
    info.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    info.pfnUserCallback = onMessage;
    info.pUserData = &context;
    return info;
}

// Asks twice, first for the count and then for the entries. A list that grew in between yields
// VK_INCOMPLETE, which counts as failure and so as "not there"; one that shrank leaves zeroed
// entries with empty names, which do not match a layer's name.
bool hasLayer(const char* name) {
    uint32_t count = 0;
    if (vkEnumerateInstanceLayerProperties(&count, nullptr) != VK_SUCCESS) return false;
    std::vector<VkLayerProperties> layers(count);
    if (vkEnumerateInstanceLayerProperties(&count, layers.data()) != VK_SUCCESS) return false;
    return std::any_of(layers.begin(), layers.end(),
                       [&](const VkLayerProperties& layer) { return std::strcmp(layer.layerName, name) == 0; });
}

// The same two-step query as hasLayer(), with the same answer of false on failure. The null layer
// name asks for what the driver itself offers.
bool hasDeviceExtension(VkPhysicalDevice physical, const char* name) {
    uint32_t count = 0;
    if (vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, nullptr) != VK_SUCCESS) return false;
    std::vector<VkExtensionProperties> extensions(count);
    if (vkEnumerateDeviceExtensionProperties(physical, nullptr, &count, extensions.data()) != VK_SUCCESS) return false;
    return std::any_of(extensions.begin(), extensions.end(), [&](const VkExtensionProperties& extension) {
        return std::strcmp(extension.extensionName, name) == 0;
    });
}

// True when `format` offers every one of `needed` with optimal tiling.
bool formatOffers(VkPhysicalDevice physical, VkFormat format, VkFormatFeatureFlags needed) {
    VkFormatProperties properties;
    vkGetPhysicalDeviceFormatProperties(physical, format, &properties);
    return (properties.optimalTilingFeatures & needed) == needed;
}

// What assess() found out about one physical device. The rank starts at 0, meaning unusable, so
// each early return there rejects the device without setting it; the fields not reached by then
// keep their defaults.
struct Candidate {
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    uint32_t queueFamily = 0;
    int rank = 0;
    bool cpuDriver = false;
    bool storageWithoutFormat = false;
    uint32_t apiVersion = 0;
    std::string driverName;
};

// Major and minor only: version 1.3.250 reads "1.3".
std::string versionText(uint32_t version) {
    return std::to_string(VK_API_VERSION_MAJOR(version)) + "." + std::to_string(VK_API_VERSION_MINOR(version));
}

// The rank of a usable device (higher is better), 0 for one the kernels cannot run on; `why` names
// the capability it lacks. What the kernels need: Vulkan 1.1, a compute queue, images of R8G8B8A8
// (every texture with four channels, BGRA ones too), R8 and R8G8 that kernels fetch from, store to
// and that copies fill and read. Storage writes without a format, Vulkan 1.2 and B8G8R8A8 storage
// (missing on many devices) are not needed.
Candidate assess(VkPhysicalDevice physical, uint32_t hidden, std::string& why) {
    Candidate candidate;
    candidate.physical = physical;
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(physical, &p);
    const std::string name = p.deviceName;
    candidate.apiVersion = p.apiVersion;
    // `hidden` makes a device look poorer than it is. Hiding Vulkan 1.1 leaves version 1.0, which
    // the check below refuses; hiding 1.2 cuts a 1.3 device down to 1.1, which still passes.
    if (hidden & Capability::vulkan11) candidate.apiVersion = VK_API_VERSION_1_0;
    if ((hidden & Capability::vulkan12) && candidate.apiVersion > VK_API_VERSION_1_1)
        candidate.apiVersion = VK_API_VERSION_1_1;
    // Stands unless the driver properties extension is there to give the real name.
    candidate.driverName = "unnamed driver";
    candidate.cpuDriver = p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU;
    // Has to come before the driver query below, since vkGetPhysicalDeviceProperties2 is core from
    // Vulkan 1.1 on.
    if (candidate.apiVersion < VK_API_VERSION_1_1) {
        why = name + ": Vulkan 1.1 needed, the device offers " + versionText(candidate.apiVersion);
        return candidate;
    }
    if (!(hidden & Capability::driverProperties) &&
        hasDeviceExtension(physical, VK_KHR_DRIVER_PROPERTIES_EXTENSION_NAME)) {
        auto driver =
            detail::make<VkPhysicalDeviceDriverProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES);
        auto properties = detail::make<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
        properties.pNext = &driver;
        vkGetPhysicalDeviceProperties2(physical, &properties);
        candidate.driverName = driver.driverName;
        // Either sign is enough: the device type or one of the two known software drivers. The
        // result decides both the rank below and whether the options admit the device at all.
        candidate.cpuDriver = candidate.cpuDriver || driver.driverID == VK_DRIVER_ID_MESA_LLVMPIPE ||
                              driver.driverID == VK_DRIVER_ID_GOOGLE_SWIFTSHADER;
    }
    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
    std::vector<VkQueueFamilyProperties> queues(families);
    vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, queues.data());
    // The first family with compute is taken, whether or not it can do graphics as well. Its
    // position in the list is the family index that device creation expects.
    const auto compute = std::find_if(queues.begin(), queues.end(), [](const VkQueueFamilyProperties& q) {
        return (q.queueFlags & VK_QUEUE_COMPUTE_BIT) != 0 && q.queueCount > 0;
    });
    if (compute == queues.end()) {
        why = name + ": no compute queue";
        return candidate;
    }
    candidate.queueFamily = static_cast<uint32_t>(compute - queues.begin());
    VkPhysicalDeviceFeatures features;
    vkGetPhysicalDeviceFeatures(physical, &features);
    // Not a condition for being usable: it is recorded so that create() enables the feature where
    // it exists.
    candidate.storageWithoutFormat =
        features.shaderStorageImageWriteWithoutFormat && !(hidden & Capability::storageWithoutFormat);
    // Textures are filled and read by copies as well as used by kernels, so both transfer
    // directions are asked of each format, with or without storage.
    constexpr VkFormatFeatureFlags kCopied = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
    constexpr VkFormatFeatureFlags kUsed =
        VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT | kCopied;
    // Sampling and copying are tested for all three formats before storage is tested for any, so
    // `why` tells a format that cannot be fetched from one that cannot be stored to. The first
    // format that fails is the one named.
    for (VkFormat format : {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8_UNORM, VK_FORMAT_R8G8_UNORM}) {
        if (!formatOffers(physical, format, VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | kCopied)) {
            why = name + ": no sampled " + detail::formatName(format) + " images with copies";
            return candidate;
        }
    }
    if (!formatOffers(physical, VK_FORMAT_R8G8B8A8_UNORM, kUsed)) {
        why = name + ": no storage images of R8G8B8A8";
        return candidate;
    }
    // The format features alone are not enough: a shader may declare R8 and R8G8 storage images
    // only when shaderStorageImageExtendedFormats is enabled. create() turns that feature on
    // without asking again, relying on this check.
    const bool planes = features.shaderStorageImageExtendedFormats &&
                        formatOffers(physical, VK_FORMAT_R8_UNORM, kUsed) &&
                        formatOffers(physical, VK_FORMAT_R8G8_UNORM, kUsed) && !(hidden & Capability::planeStorage);
    if (!planes) {
        why = name + ": no storage images of R8 and R8G8 (the NV12 planes)";
        return candidate;
    }
    if (candidate.cpuDriver) {
        // Below every GPU rank, so a CPU driver wins only when no GPU passes, whatever device type
        // it reports.
        candidate.rank = 1;
    } else {
        switch (p.deviceType) {
            case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: candidate.rank = 4; break;
            case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: candidate.rank = 3; break;
            case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: candidate.rank = 2; break;
            // The rank stays 0 here, so `why` has to be set for bestDevice() to report.
            default: why = name + ": not a GPU"; break;
        }
    }
    return candidate;
}

// The largest power of two no larger than `value` (at least 1).
uint64_t powerOfTwoAtMost(uint64_t value) {
    // Comparing with half the value keeps the doubling from overflowing near the top of the range.
    // For 100 the power grows while it is at most 50, so 32 becomes 64 and the loop stops there; 0
    // and 1 both give 1.
    uint64_t power = 1;
    while (power <= value / 2) power *= 2;
    return power;
}

// The best device of `instance` the options allow; rank 0, with `reason` set, when none is.
Candidate bestDevice(VkInstance instance, const DeviceOptions& options, std::string& reason) {
    uint32_t count = 0;
    // check() throws on anything but VK_SUCCESS, so a device list that changes between the two
    // calls ends in an exception, which both callers turn into `reason`.
    detail::check(vkEnumeratePhysicalDevices(instance, &count, nullptr), "Listing Vulkan devices");
    std::vector<VkPhysicalDevice> physicals(count);
    detail::check(vkEnumeratePhysicalDevices(instance, &count, physicals.data()), "Listing Vulkan devices");
#if ZLK_ADDRESS_SANITIZER
    // Done here because listing the devices has made the loader open the drivers, so their
    // libraries are there to be found.
    keepVulkanLibrariesLoaded();
#endif
    Candidate best;
    std::string skipped;
    for (VkPhysicalDevice physical : physicals) {
        std::string why;
        Candidate candidate = assess(physical, options.hiddenCapabilities, why);
        // Turned down here and not in assess(), which judges ability and leaves the options'
        // policy out. Setting the rank to 0 also puts the driver's name among the skipped reasons.
        if (candidate.rank > 0 && candidate.cpuDriver && !options.allowCpuDrivers) {
            why = candidate.driverName + " runs on the CPU";
            candidate.rank = 0;
        }
        if (candidate.rank == 0) skipped += (skipped.empty() ? "" : "; ") + why;
        // Strictly greater, so among equals the first one listed wins: of two discrete GPUs, both
        // of rank 4, the second does not replace the first.
        if (candidate.rank > best.rank) best = candidate;
    }
    // `reason` is written only when nothing was usable; devices skipped on the way to a good one
    // go unreported.
    if (best.rank == 0)
        reason = "No Vulkan device the kernels can run on" + (skipped.empty() ? std::string() : " (" + skipped + ")");
    return best;
}

// What the library tells the driver about itself: its name and the Vulkan version it needs.
VkApplicationInfo applicationInfo() {
    auto app = detail::make<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.pApplicationName = "zlk";
    app.pEngineName = "zlk";
    app.apiVersion = VK_API_VERSION_1_1;
    return app;
}

// Builds the same text as VulkanDevice::name(), so the name shown before opening a device matches
// the one it gives once open. Keep the two in step.
std::string deviceName(VkPhysicalDevice physical, const std::string& driverName) {
    VkPhysicalDeviceProperties properties;
    vkGetPhysicalDeviceProperties(physical, &properties);
    return std::string(properties.deviceName) + " (Vulkan, " + driverName + ")";
}

}  // namespace

// Runs the same choice as create() for the same options but opens no VkDevice, and leaves no
// instance behind. An empty result means none was usable, with `reason` saying why. Neither the
// validation layer nor the extensions asked for in the options are checked.
std::string VulkanDevice::nameOfBest(const DeviceOptions& options, std::string& reason) {
    // Declared outside the try so that the handler can still destroy the instance when listing the
    // devices throws.
    VkInstance instance = VK_NULL_HANDLE;
    try {
        const VkApplicationInfo app = applicationInfo();
        auto instanceInfo = detail::make<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
        instanceInfo.pApplicationInfo = &app;
        if (const VkResult result = vkCreateInstance(&instanceInfo, nullptr, &instance); result != VK_SUCCESS) {
            reason = std::string("No Vulkan driver (creating an instance: ") + detail::describe(result) + ")";
            return "";
        }
        const Candidate best = bestDevice(instance, options, reason);
        // Read before the instance goes, because physical device handles belong to it.
        const std::string name = best.rank > 0 ? deviceName(best.physical, best.driverName) : "";
        vkDestroyInstance(instance, nullptr);
        return name;
    } catch (const std::exception& e) {
        if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
        reason = e.what();
        return "";
    }
}

// Fills a Context step by step: instance, messenger, chosen device, VkDevice and queue, import
// function, sampler. A return or exception on the way drops the context, whose destructor then
// runs with the handles not yet made still null. Options that ask for validation or statistics are
// demands: when they cannot be met there is no device.
std::shared_ptr<VulkanDevice> VulkanDevice::create(const DeviceOptions& options, std::string& reason) {
    try {
        auto context = std::make_shared<Context>();
        // Set before the instance exists, since the messenger chained to its creation can already
        // deliver messages.
        context->onMessage = options.onValidationMessage;
        // Asked first for the sake of a clear reason; creating an instance with an absent layer
        // would just fail with a result code.
        if (options.validation && !hasLayer(kValidationLayer)) {
            reason = "The Vulkan validation layer is not installed";
            return nullptr;
        }
        const VkApplicationInfo app = applicationInfo();
        auto instanceInfo = detail::make<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
        instanceInfo.pApplicationInfo = &app;
        const char* debugExtension = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
        // Used twice when validation is on: chained to the instance's creation, which a messenger
        // made from that instance cannot cover, and then to create the lasting messenger.
        VkDebugUtilsMessengerCreateInfoEXT messenger = messengerInfo(*context);
        if (options.validation) {
            instanceInfo.enabledLayerCount = 1;
            instanceInfo.ppEnabledLayerNames = &kValidationLayer;
            instanceInfo.enabledExtensionCount = 1;
            instanceInfo.ppEnabledExtensionNames = &debugExtension;
            instanceInfo.pNext = &messenger;  // messages of instance creation itself
        }
        if (const VkResult result = vkCreateInstance(&instanceInfo, nullptr, &context->instance);
            result != VK_SUCCESS) {
            // A failed call leaves the handle undefined, and the context's destructor must not
            // take it for an instance.
            context->instance = VK_NULL_HANDLE;
            reason = std::string("No Vulkan driver (creating an instance: ") + detail::describe(result) + ")";
            return nullptr;
        }
        if (options.validation) {
            // An extension function is not exported by the loader, so its address has to be asked
            // of the instance.
            auto createMessenger = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
                vkGetInstanceProcAddr(context->instance, "vkCreateDebugUtilsMessengerEXT"));
            if (!createMessenger ||
                createMessenger(context->instance, &messenger, nullptr, &context->messenger) != VK_SUCCESS) {
                reason = "The Vulkan validation layer cannot report";
                return nullptr;
            }
        }

        const Candidate best = bestDevice(context->instance, options, reason);
        // bestDevice() has already written the reason.
        if (best.rank == 0) return nullptr;

        context->physical = best.physical;
        context->queueFamily = best.queueFamily;
        context->driverName = best.driverName;
        context->cpuDriver = best.cpuDriver;
        vkGetPhysicalDeviceProperties(best.physical, &context->properties);
        vkGetPhysicalDeviceMemoryProperties(best.physical, &context->memory);

        const float priority = 1.0f;
        auto queueInfo = detail::make<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
        queueInfo.queueFamilyIndex = best.queueFamily;
        queueInfo.queueCount = 1;
        queueInfo.pQueuePriorities = &priority;
        // Every other feature stays off. Asking for one the device lacks makes vkCreateDevice
        // fail, so the first follows what assess() found, and the second can be plainly on because
        // assess() refuses devices without it.
        VkPhysicalDeviceFeatures features{};
        features.shaderStorageImageWriteWithoutFormat = best.storageWithoutFormat ? VK_TRUE : VK_FALSE;
        features.shaderStorageImageExtendedFormats = VK_TRUE;
        context->storageWithoutFormat = best.storageWithoutFormat;
        // True for any device that gets here: assess() gives rank 0 to one without R8 and R8G8
        // storage.
        context->planeStorage = true;
        context->hideCoherentImport = (options.hiddenCapabilities & Capability::hostMemoryImportCoherent) != 0;
        // Milliseconds to nanoseconds: 2000 becomes 2000000000.
        context->fenceTimeoutNanoseconds = options.fenceTimeoutMilliseconds * 1000000;
        const VkPhysicalDeviceLimits& limits = context->properties.limits;
        context->storageBufferRange = limits.maxStorageBufferRange;
        // The option can lower the device's limit but not raise it; 0 leaves the limit as it is.
        if (options.storageBufferRange != 0)
            context->storageBufferRange =
                std::min<VkDeviceSize>(context->storageBufferRange, options.storageBufferRange);
        // Slices start on multiples of their size: a power of two at least the offset alignment.
        context->storageSliceBytes =
            std::max<uint64_t>(powerOfTwoAtMost(std::min<uint64_t>(context->storageBufferRange, uint64_t{1} << 31)),
                               std::max<uint64_t>(limits.minStorageBufferOffsetAlignment, 16));
        // Takes the base-two logarithm of the slice in vec4s of 16 bytes. A range of 100000 gives
        // slices of 65536 bytes, that is 4096 vec4s and a shift of 12, and 1 << (12 + 4) is 65536
        // again. The slice is at least 16 bytes, so the count starts at 1 or more. The largest
        // slice, 1 << 31, gives a shift of 27.
        for (uint64_t vec4s = context->storageSliceBytes / 16; vec4s > 1; vec4s /= 2) ++context->sliceShift;
        auto deviceInfo = detail::make<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
        deviceInfo.queueCreateInfoCount = 1;
        deviceInfo.pQueueCreateInfos = &queueInfo;
        deviceInfo.pEnabledFeatures = &features;
        // Pixel buffers' pages are taken in place where the driver can import host memory.
        const char* importExtension = VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME;
        const bool canImport = options.hostMemoryImport && hasDeviceExtension(best.physical, importExtension);
        std::vector<const char*> extensions;
        if (canImport) extensions.push_back(importExtension);
        // Declared outside the if because deviceInfo.pNext may point to it until vkCreateDevice
        // has run.
        auto statistics = detail::make<VkPhysicalDevicePipelineExecutablePropertiesFeaturesKHR>(
            VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PIPELINE_EXECUTABLE_PROPERTIES_FEATURES_KHR);
        if (options.captureStatistics) {
            // Naming an extension the driver lacks would make device creation fail with a less
            // telling reason.
            if (!hasDeviceExtension(best.physical, VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME)) {
                reason = "The Vulkan driver reports no pipeline statistics";
                return nullptr;
            }
            extensions.push_back(VK_KHR_PIPELINE_EXECUTABLE_PROPERTIES_EXTENSION_NAME);
            statistics.pipelineExecutableInfo = VK_TRUE;
            deviceInfo.pNext = &statistics;
            context->captureStatistics = true;
        }
        // Taken after the last push_back, which could have moved the array.
        deviceInfo.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
        deviceInfo.ppEnabledExtensionNames = extensions.data();
        if (const VkResult result = vkCreateDevice(best.physical, &deviceInfo, nullptr, &context->device);
            result != VK_SUCCESS) {
            // Undefined after a failure, like the instance above, so it is set back to null for
            // the destructor.
            context->device = VK_NULL_HANDLE;
            reason = std::string("Cannot open the Vulkan device: ") + detail::describe(result);
            return nullptr;
        }
        // Index 0 is the one queue requested above. It is shared by everything on this device,
        // hence the context's queueMutex.
        vkGetDeviceQueue(context->device, best.queueFamily, 0, &context->queue);
        if (canImport) {
            auto host = detail::make<VkPhysicalDeviceExternalMemoryHostPropertiesEXT>(
                VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT);
            auto properties = detail::make<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
            properties.pNext = &host;
            vkGetPhysicalDeviceProperties2(best.physical, &properties);
            context->getHostPointerProperties = reinterpret_cast<PFN_vkGetMemoryHostPointerPropertiesEXT>(
                vkGetDeviceProcAddr(context->device, "vkGetMemoryHostPointerPropertiesEXT"));
            // The alignment doubles as the switch for importing: without the function it stays 0,
            // and importFor() and newTexture() then go without imports.
            if (context->getHostPointerProperties) context->hostImportAlignment = host.minImportedHostPointerAlignment;
        }

        // Members not set here stay zero, which means normalised coordinates, no anisotropy and no
        // comparison.
        auto samplerInfo = detail::make<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
        // Kernels fetch texels and filter themselves (common.glsl), so no format needs linear filtering.
        samplerInfo.magFilter = VK_FILTER_NEAREST;
        samplerInfo.minFilter = VK_FILTER_NEAREST;
        samplerInfo.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        samplerInfo.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        samplerInfo.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        samplerInfo.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        samplerInfo.maxLod = 0.0f;
        // A failure throws to the handler below, and the context lets go of the device opened
        // above.
        detail::check(vkCreateSampler(context->device, &samplerInfo, nullptr, &context->sampler), "Creating a sampler");
        return std::make_shared<VulkanDevice>(std::move(context));
    } catch (const std::exception& e) {
        reason = e.what();
        return nullptr;
    }
}

VulkanDevice::VulkanDevice(std::shared_ptr<Context> context) : context_(std::move(context)) {}

VulkanDevice::~VulkanDevice() {
    // Late runs hold the textures and buffers they use, and those hold the context: once the
    // device is idle they are let go, so the context can go with the last of them.
    context_->settle();
}

// The same form as deviceName(), from the properties stored when the device was opened.
std::string VulkanDevice::name() const {
    return std::string(context_->properties.deviceName) + " (Vulkan, " + context_->driverName + ")";
}

bool VulkanDevice::supportsFamily(metal::GPUFamily family) const {
    // What the families promise that the kernels use (3D textures, 8-bit formats, exact grids) this
    // device has once it was chosen: the same answers as the CPU device.
    const auto value = static_cast<int32_t>(family);
    // Goes by the enumerator's number alone, both ends included: 1007 and 3001 are true, 1008 and
    // 3004 false.
    return (value >= 1001 && value <= 1007) || (value >= 3001 && value <= 3003);
}

bool VulkanDevice::runsOnCpu() const { return context_->cpuDriver; }

// A zero alignment is how create() marks a device that cannot import.
bool VulkanDevice::importsHostMemory() const { return context_->hostImportAlignment != 0; }

bool VulkanDevice::isLost() const { return context_->lost; }

// Sets the flag only; the VkDevice itself is left working.
void VulkanDevice::loseForTesting() { context_->lost = true; }

// The value is atomic, so it may be changed while other threads use the device; waits that have
// read the old one keep it.
void VulkanDevice::setFenceTimeoutForTesting(uint64_t milliseconds) {
    context_->fenceTimeoutNanoseconds = milliseconds * 1000000;
}

// Returns null for an invalid descriptor and for any failure, including lack of memory. Textures
// that are private or not 2D live in their image alone; the rest get zeroed host memory beside it,
// imported into the device where that works.
std::shared_ptr<metal::Texture> VulkanDevice::newTexture(const metal::TextureDescriptor& descriptor) {
    if (!metal::isValidDescriptor(descriptor)) return nullptr;
    try {
        if (descriptor.textureType != metal::TextureType::type2D ||
            descriptor.storageMode == metal::StorageMode::privateStorage)
            return std::make_shared<VulkanTexture>(context_, descriptor, nullptr, 0, nullptr, nullptr);
        // A texture the CPU reads or writes keeps its texels in host memory as well, as a texture
        // over caller memory does: replaceRegion and getBytes are copies there, and the runs that
        // use the texture copy in and out as part of their own submission, so a frame waits for
        // the device only when it must (no submission and fence per transfer).
        const size_t row = size_t{descriptor.width} * metal::bytesPerPixel(descriptor.pixelFormat);
        // The import alignment is 0 on devices that cannot import, and 64 then takes its place.
        const size_t alignment = std::max<size_t>(context_->hostImportAlignment, 64);
        // Rounded up because an import and aligned_alloc both want a size that is a multiple of
        // the alignment. With rows of 400 bytes and 10 of them, 4000 bytes become 4032 at an
        // alignment of 64 and 4096 at one of 4096.
        const size_t size = (row * descriptor.height + alignment - 1) / alignment * alignment;
        auto* memory = static_cast<uint8_t*>(std::aligned_alloc(alignment, size));
        if (!memory) return nullptr;
        // aligned_alloc leaves the bytes undefined; this makes the texels start as zero instead of
        // what the heap held.
        std::memset(memory, 0, size);
        // Stays empty when the device cannot import or refuses this block. The texture is made all
        // the same.
        std::shared_ptr<detail::HostImport> import;
        if (context_->hostImportAlignment != 0) {
            try {
                import = std::make_shared<detail::HostImport>(context_, memory, size);
            } catch (const VulkanError&) {
                // through staging memory
            }
        }
        // Until the texture exists nobody else owns `memory`. Once it does, the lambda passed to
        // it frees the block, so the handler must free only when the construction threw.
        try {
            return std::make_shared<VulkanTexture>(
                context_, descriptor, memory, row, [memory] { std::free(memory); }, std::move(import), false);
        } catch (...) {
            import.reset();
            // Freed after the import has been dropped, since the import refers to these pages. The
            // rethrow then reaches the outer handler, which returns null.
            std::free(memory);
            throw;
        }
    } catch (const std::exception&) {
        return nullptr;
    }
}

std::shared_ptr<metal::Texture> VulkanDevice::newTextureWithBytesNoCopy(const metal::TextureDescriptor& descriptor,
                                                                        void* bytes, size_t bytesPerRow,
                                                                        std::function<void()> release) {
    // Without a block there is nothing to import, so importFor() returns null and texels go
    // through staging memory.
    return newTextureWithBytesNoCopy(descriptor, bytes, bytesPerRow, std::move(release), nullptr);
}

// Wraps texels the caller owns; `release` goes to the texture with them. When the checks below
// refuse the arguments, `release` is dropped without being called, so the memory is still the
// caller's to free.
std::shared_ptr<metal::Texture> VulkanDevice::newTextureWithBytesNoCopy(const metal::TextureDescriptor& descriptor,
                                                                        void* bytes, size_t bytesPerRow,
                                                                        std::function<void()> release,
                                                                        const metal::HostBlock* block) {
    const size_t pixelBytes = metal::bytesPerPixel(descriptor.pixelFormat);
    // A row may be longer than its texels but not shorter: 1920 texels of 4 bytes need at least
    // 7680 bytes per row.
    if (!metal::isValidDescriptor(descriptor) || descriptor.textureType != metal::TextureType::type2D ||
        descriptor.storageMode == metal::StorageMode::privateStorage || bytes == nullptr ||
        bytesPerRow < size_t{descriptor.width} * pixelBytes)
        return nullptr;
    try {
        auto* first = static_cast<uint8_t*>(bytes);
        std::shared_ptr<detail::HostImport> import = importFor(block, first, bytesPerRow, descriptor);
        return std::make_shared<VulkanTexture>(context_, descriptor, first, bytesPerRow, std::move(release),
                                               std::move(import));
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Finds or makes the device's import of the whole block that `first` lies in, so that several
// planes of one pixel buffer share a single import. Null is no error: the texture then copies
// through staging memory.
std::shared_ptr<detail::HostImport> VulkanDevice::importFor(const metal::HostBlock* block, uint8_t* first,
                                                            size_t bytesPerRow,
                                                            const metal::TextureDescriptor& descriptor) {
    const VkDeviceSize alignment = context_->hostImportAlignment;
    if (block == nullptr || alignment == 0) return nullptr;
    const uintptr_t base = reinterpret_cast<uintptr_t>(block->base());
    const size_t pixelBytes = metal::bytesPerPixel(descriptor.pixelFormat);
    const uintptr_t at = reinterpret_cast<uintptr_t>(first);
    // Copies address the block by texels: the plane must start on a texel (and a 4-byte boundary)
    // and its rows be whole texels apart; the whole plane must lie in the block.
    const size_t extent = bytesPerRow * (descriptor.height - 1) + size_t{descriptor.width} * pixelBytes;
    // The order matters, because the values are unsigned: `at < base` is refused before the
    // difference is used, and an offset beyond the block before it is subtracted from the size.
    // The last row counts its texels, not its padding. At offset 4096 in a block of 8192, a
    // one-byte format 1000 wide with rows 1024 apart needs 4072 bytes for 4 rows and fits; 5 rows
    // need 5096 and do not.
    if (base % alignment != 0 || block->size() % alignment != 0 || at < base || (at - base) % 4 != 0 ||
        (at - base) % pixelBytes != 0 || bytesPerRow % pixelBytes != 0 || at - base > block->size() ||
        extent > block->size() - (at - base))
        return nullptr;
    // Kept under the context's address, so each device using the block finds its own import. The
    // cast is unchecked and relies on nothing but a HostImport being stored under that key, as is
    // done below.
    if (auto kept = std::static_pointer_cast<detail::HostImport>(block->kept(context_.get()))) return kept;
    try {
        auto import = std::make_shared<detail::HostImport>(context_, block->base(), block->size());
        block->keep(context_.get(), import);
        return import;
    } catch (const detail::VulkanError&) {
        return nullptr;  // through staging memory, as without the extension
    }
}

// Vulkan allows no buffer of size zero, so that is turned away before trying.
std::shared_ptr<metal::Buffer> VulkanDevice::newBuffer(size_t length, metal::ResourceOptions options) {
    if (length == 0) return nullptr;
    try {
        return std::make_shared<VulkanBuffer>(context_, length, options);
    } catch (const std::exception&) {
        return nullptr;
    }
}

// Makes the buffer as above and fills it, by plain memory copy if the CPU can reach it and by a
// device copy if not. A null result also covers a buffer that was made but could not be filled.
std::shared_ptr<metal::Buffer> VulkanDevice::newBuffer(const void* bytes, size_t length,
                                                       metal::ResourceOptions options) {
    auto made = newBuffer(length, options);
    if (!made) return nullptr;
    // Null contents mean the CPU cannot reach the buffer's memory, which leads to the transfer
    // below.
    if (void* contents = made->contents()) {
        std::memcpy(contents, bytes, length);
        return made;
    }
    try {
        // The cast holds because newBuffer() above makes nothing but VulkanBuffer.
        const VkBuffer target = static_cast<VulkanBuffer&>(*made).buffer();
        // `bytes` is read into staging memory first, and the recorded copy takes it from there to
        // the buffer. Nothing is read back, hence the null last argument.
        context_->transfer(
            length, [&](void* staging) { std::memcpy(staging, bytes, length); },
            [&](VkCommandBuffer commands, VkBuffer staging) {
                const VkBufferCopy copy{0, 0, length};
                vkCmdCopyBuffer(commands, staging, target, 1, &copy);
            },
            nullptr);
    } catch (const std::exception&) {
        return nullptr;
    }
    return made;
}

// Null comes with `error` filled in, either for a missing function or with the text of the
// exception. The state shares the context, so it can outlive this device object.
std::shared_ptr<metal::ComputePipelineState> VulkanDevice::newComputePipelineState(
    const std::shared_ptr<const metal::Function>& function, std::string& error) {
    if (!function) {
        error = "No function";
        return nullptr;
    }
    try {
        return std::make_shared<VulkanPipelineState>(context_, function);
    } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
    }
}

// Reads the figures the driver's compiler kept for one pipeline. The result is empty for a state
// of another device type, for a device opened without captureStatistics and for any failed query,
// so an empty list is not proof of a pipeline without figures.
std::vector<PipelineStatistic> VulkanDevice::pipelineStatistics(const metal::ComputePipelineState& state) const {
    std::vector<PipelineStatistic> out;
    const auto* vulkan = dynamic_cast<const VulkanPipelineState*>(&state);
    if (!vulkan || !context_->captureStatistics) return out;
    // Looked up by name because it belongs to an extension that create() enables only for
    // captureStatistics.
    auto get = reinterpret_cast<PFN_vkGetPipelineExecutableStatisticsKHR>(
        vkGetDeviceProcAddr(context_->device, "vkGetPipelineExecutableStatisticsKHR"));
    if (!get) return out;
    auto executable = detail::make<VkPipelineExecutableInfoKHR>(VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR);
    executable.pipeline = vulkan->pipeline();
    uint32_t count = 0;
    if (get(context_->device, &executable, &count, nullptr) != VK_SUCCESS) return out;
    // Each element needs its sType set before the driver fills it in, so the vector is filled with
    // prepared copies instead of zeros.
    std::vector<VkPipelineExecutableStatisticKHR> figures(
        count, detail::make<VkPipelineExecutableStatisticKHR>(VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR));
    if (get(context_->device, &executable, &count, figures.data()) != VK_SUCCESS) return out;
    for (const VkPipelineExecutableStatisticKHR& figure : figures) {
        // All formats are reduced to a double: booleans become 0 or 1, and 64-bit integers above 2
        // to the power of 53 may lose their lowest digits. A format not listed below leaves 0.
        double value = 0;
        switch (figure.format) {
            case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_BOOL32_KHR: value = figure.value.b32; break;
            case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_INT64_KHR: value = double(figure.value.i64); break;
            case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_UINT64_KHR: value = double(figure.value.u64); break;
            case VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_FLOAT64_KHR: value = figure.value.f64; break;
            default: break;
        }
        out.push_back({figure.name, value});
    }
    return out;
}

// Copies the list under its lock, since a Vulkan call on another thread may be adding a message at
// the same time.
std::vector<std::string> VulkanDevice::validationMessages() const {
    std::lock_guard lock(context_->messagesMutex);
    return context_->messages;
}

// This and the counters that follow are separate atomics, so values read one after another are no
// common snapshot while runs are going on.
int64_t VulkanDevice::liveObjectCount() const { return context_->liveObjects; }

int64_t VulkanDevice::madeObjectCount() const { return context_->madeObjects; }

int64_t VulkanDevice::importedBlockCount() const { return context_->hostImports; }

uint64_t VulkanDevice::uploadedBytes() const { return context_->uploadedBytes; }

uint64_t VulkanDevice::downloadedBytes() const { return context_->downloadedBytes; }

uint64_t VulkanDevice::readBackBytes() const { return context_->readBackBytes; }

uint64_t VulkanDevice::fenceWaitCount() const { return context_->fenceWaits; }

uint64_t VulkanDevice::dispatchCount() const { return context_->dispatches; }

uint64_t VulkanDevice::barrierCount() const { return context_->barriers; }

uint64_t VulkanDevice::descriptorSetCount() const { return context_->descriptorSetsWritten; }

size_t VulkanDevice::lateRunCount() const { return context_->pendingCount(); }

// The limit after the option has been applied, which may be lower than what the driver reports.
uint64_t VulkanDevice::storageBufferRange() const { return context_->storageBufferRange; }

// With a range of 4294967295 bytes this is 2147483648, the largest power of two that create() lets
// the range contribute.
uint64_t VulkanDevice::storageSliceBytes() const { return context_->storageSliceBytes; }

}  // namespace zlk::sys::vulkan
