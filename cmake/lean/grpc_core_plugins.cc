// The gRPC core's configuration for the lean build: gRPC's own list of plugins
// (grpc_plugin_registry.cc of its unsecure archive, same order) without those our channels
// and servers never use. Ours are a server on a local address and the command line's one
// channel to it: resolved by the address resolver or gRPC's native DNS resolver (the C
// library's getaddrinfo), balanced by pick_first. Left out: the c-ares DNS resolver, which
// only a remote name needs (and its c-ares and address-sorting archives with it, 0.18 MB),
// the look-aside balancers (grpclb, RLS), the policies that only xDS configures (priority,
// weighted_target, outlier_detection, ring_hash), the fault injection that only xDS turns
// on, and gRPC's fake resolver for tests. Their code then stays out of the program (0.5 MB
// of the board's agent).
//
// The core calls BuildCoreConfiguration once, at its first use; this definition is linked
// in front of gRPC's archive (cmake/Lean.cmake), which checks at configure time that the
// archive's own registry still calls exactly the functions this file names (called or left
// out); otherwise the build keeps gRPC's own.
//
// The functions take gRPC's internal CoreConfiguration::Builder, whose header Debian does
// not ship: they are declared by their (Itanium ABI) symbol names over an opaque pointer.

namespace {

using Register = void(void* builder);

}  // namespace

#define HW_GRPC_PLUGIN(local, symbol) extern "C" Register local __asm__(symbol);
HW_GRPC_PLUGIN(hw_grpc_event_engine_channel_arg_preconditioning,
               "_ZN17grpc_event_engine12experimental44RegisterEventEngineChannelArgPreconditioningEPN9grpc_core17CoreConfiguration7BuilderE")
HW_GRPC_PLUGIN(hw_grpc_http_connect_handshaker, "_ZN9grpc_core29RegisterHttpConnectHandshakerEPNS_17CoreConfiguration7BuilderE")
HW_GRPC_PLUGIN(hw_grpc_tcp_connect_handshaker, "_ZN9grpc_core28RegisterTCPConnectHandshakerEPNS_17CoreConfiguration7BuilderE")
HW_GRPC_PLUGIN(hw_grpc_pick_first, "_ZN9grpc_core25RegisterPickFirstLbPolicyEPNS_17CoreConfiguration7BuilderE")
HW_GRPC_PLUGIN(hw_grpc_round_robin, "_ZN9grpc_core26RegisterRoundRobinLbPolicyEPNS_17CoreConfiguration7BuilderE")
HW_GRPC_PLUGIN(hw_grpc_client_channel, "_ZN9grpc_core31BuildClientChannelConfigurationEPNS_17CoreConfiguration7BuilderE")
HW_GRPC_PLUGIN(hw_grpc_security_handshakers, "_ZN9grpc_core35SecurityRegisterHandshakerFactoriesEPNS_17CoreConfiguration7BuilderE")
HW_GRPC_PLUGIN(hw_grpc_client_authority_filter, "_ZN9grpc_core29RegisterClientAuthorityFilterEPNS_17CoreConfiguration7BuilderE")
HW_GRPC_PLUGIN(hw_grpc_channel_idle_filters, "_ZN9grpc_core26RegisterChannelIdleFiltersEPNS_17CoreConfiguration7BuilderE")
HW_GRPC_PLUGIN(hw_grpc_http_filters, "_ZN9grpc_core19RegisterHttpFiltersEPNS_17CoreConfiguration7BuilderE")
HW_GRPC_PLUGIN(hw_grpc_deadline_filter, "_ZN9grpc_core22RegisterDeadlineFilterEPNS_17CoreConfiguration7BuilderE")
HW_GRPC_PLUGIN(hw_grpc_message_size_filter, "_ZN9grpc_core25RegisterMessageSizeFilterEPNS_17CoreConfiguration7BuilderE")
HW_GRPC_PLUGIN(hw_grpc_service_config_channel_arg_filter,
               "_ZN9grpc_core37RegisterServiceConfigChannelArgFilterEPNS_17CoreConfiguration7BuilderE")
HW_GRPC_PLUGIN(hw_grpc_resource_quota, "_ZN9grpc_core21RegisterResourceQuotaEPNS_17CoreConfiguration7BuilderE")
#ifndef HW_GRPC_WITHOUT_ARES
HW_GRPC_PLUGIN(hw_grpc_ares_dns_resolver, "_ZN9grpc_core23RegisterAresDnsResolverEPNS_17CoreConfiguration7BuilderE")
#endif
HW_GRPC_PLUGIN(hw_grpc_native_dns_resolver, "_ZN9grpc_core25RegisterNativeDnsResolverEPNS_17CoreConfiguration7BuilderE")
HW_GRPC_PLUGIN(hw_grpc_sockaddr_resolver, "_ZN9grpc_core24RegisterSockaddrResolverEPNS_17CoreConfiguration7BuilderE")
HW_GRPC_PLUGIN(hw_grpc_http_proxy_mapper, "_ZN9grpc_core23RegisterHttpProxyMapperEPNS_17CoreConfiguration7BuilderE")
HW_GRPC_PLUGIN(hw_grpc_security_filters, "_ZN9grpc_core23RegisterSecurityFiltersEPNS_17CoreConfiguration7BuilderE")
HW_GRPC_PLUGIN(hw_grpc_extra_filters, "_ZN9grpc_core20RegisterExtraFiltersEPNS_17CoreConfiguration7BuilderE")
HW_GRPC_PLUGIN(hw_grpc_builtins, "_ZN9grpc_core16RegisterBuiltinsEPNS_17CoreConfiguration7BuilderE")
#undef HW_GRPC_PLUGIN

// Left out (named for the configure-time comparison in cmake/Lean.cmake, never called):
//   _ZN9grpc_core24RegisterPriorityLbPolicyEPNS_17CoreConfiguration7BuilderE
//   _ZN9grpc_core32RegisterOutlierDetectionLbPolicyEPNS_17CoreConfiguration7BuilderE
//   _ZN9grpc_core30RegisterWeightedTargetLbPolicyEPNS_17CoreConfiguration7BuilderE
//   _ZN9grpc_core24RegisterRingHashLbPolicyEPNS_17CoreConfiguration7BuilderE
//   _ZN9grpc_core20RegisterGrpcLbPolicyEPNS_17CoreConfiguration7BuilderE
//   _ZN9grpc_core28FaultInjectionFilterRegisterEPNS_17CoreConfiguration7BuilderE
//   _ZN9grpc_core20RegisterFakeResolverEPNS_17CoreConfiguration7BuilderE
//   _ZN9grpc_core19RegisterRlsLbPolicyEPNS_17CoreConfiguration7BuilderE

extern "C" void hw_grpc_build_core_configuration(void* builder) __asm__(
    "_ZN9grpc_core22BuildCoreConfigurationEPNS_17CoreConfiguration7BuilderE");

extern "C" void hw_grpc_build_core_configuration(void* builder) {
  hw_grpc_event_engine_channel_arg_preconditioning(builder);
  // gRPC's order: the TCP connect handshaker after the HTTP CONNECT one, so that it comes
  // first in the handshaker list.
  hw_grpc_http_connect_handshaker(builder);
  hw_grpc_tcp_connect_handshaker(builder);
  hw_grpc_pick_first(builder);
  hw_grpc_round_robin(builder);
  hw_grpc_client_channel(builder);
  hw_grpc_security_handshakers(builder);
  hw_grpc_client_authority_filter(builder);
  hw_grpc_channel_idle_filters(builder);
  hw_grpc_http_filters(builder);
  hw_grpc_deadline_filter(builder);
  hw_grpc_message_size_filter(builder);
  hw_grpc_service_config_channel_arg_filter(builder);
  hw_grpc_resource_quota(builder);
#ifndef HW_GRPC_WITHOUT_ARES
  hw_grpc_ares_dns_resolver(builder);
#endif
  hw_grpc_native_dns_resolver(builder);
  hw_grpc_sockaddr_resolver(builder);
  hw_grpc_http_proxy_mapper(builder);
  hw_grpc_security_filters(builder);
  hw_grpc_extra_filters(builder);
  hw_grpc_builtins(builder);
}

#ifdef HW_GRPC_WITHOUT_ARES
// grpc_init and grpc_shutdown call the c-ares resolver's set-up and tear-down directly, not
// through the registry. Defined here as doing nothing, they keep its object (which defines
// exactly these two and its registration, cmake/Lean.cmake checks) out of the link; the
// resolver gRPC uses for "dns:" names and for a server's listening address is then its
// native one, as with GRPC_DNS_RESOLVER=native.
extern "C" void hw_grpc_ares_init() __asm__("_Z27grpc_resolver_dns_ares_initv");
extern "C" void hw_grpc_ares_shutdown() __asm__("_Z31grpc_resolver_dns_ares_shutdownv");
extern "C" void hw_grpc_ares_init() {}
extern "C" void hw_grpc_ares_shutdown() {}
#endif
