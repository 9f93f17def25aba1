/*
 * Holds the storage of the agent's one shared record, zeroed at load.
 */
#include "agent/agent_state.h"

AgentState gAgentState;
