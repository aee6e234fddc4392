/*
 * Defines five route-configuring functions with empty bodies: calling one adds no route to its
 * group.
 */
#include "agent/http/resources.h"
namespace hubwarden::agent::http {
void ConfigureAccessTokens(Group&, const Resources&) {}
void ConfigureSites(Group&, const Resources&) {}
void ConfigureGateways(Group&, const Resources&) {}
void ConfigureGates(Group&, const Resources&) {}
void ConfigureEnergy(Group&, const Resources&) {}
}
