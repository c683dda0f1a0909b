export interface ProjectSummary {
  id: string;
  name: string;
  path: string;
}

interface Props {
  projects: ProjectSummary[];
}

// Names and paths come from the user's disk: rendered as text only.
export function ProjectList({ projects }: Props) {
  return (
    <section className="project-list" aria-label="Projects">
      <h2 className="section-title">Projects</h2>
      {projects.length === 0 ? (
        <p className="empty" data-testid="project-list-empty">
          No projects yet
        </p>
      ) : (
        <ul>
          {projects.map((p) => (
            <li key={p.id} title={p.path}>
              {p.name}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
